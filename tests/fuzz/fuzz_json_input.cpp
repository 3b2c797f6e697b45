// The JSON body of the operations that read an input value ("pwd" of at most 12 bytes,
// "random" of at most 20): a value within its limit, or result 5001 or 5002, and nothing else,
// however deep or broken the body is.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ActionInput.h"
#include "ApiException.h"
#include "FuzzSupport.h"

namespace http = boost::beast::http;

namespace {

void Read(const WebApplication::Request &request, const std::string &name, std::size_t maxBytes) {
    try {
        const std::string value = ActionInput::JsonMember(request, name, maxBytes);
        if (value.size() > maxBytes) fuzz::Fail(name + " longer than its limit");
    } catch (const ApiException &e) {
        if (e.GetStatusCode() != 5001 && e.GetStatusCode() != 5002) fuzz::Fail(std::string("result ") + e.what());
    } catch (const std::exception &e) {
        fuzz::Fail(std::string("not an API error: ") + e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto request = fuzz::MakeRequest(http::verb::post, "/api/EncryptPwd",
                                           std::string(reinterpret_cast<const char *>(data), size));
    Read(request, "pwd", 12);
    Read(request, "random", 20);
    return 0;
}
