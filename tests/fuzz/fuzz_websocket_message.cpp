// One whole WebSocket message of arbitrary bytes goes to the router, as the session hands it
// over once the page's origin is allowed. The card operations meet a stand-in reader without a
// card. Every message gets a reply; no operation may let an exception through.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::QuietLogs();
    fuzz::Script({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const auto settings = fuzz::RouterSettings();
    static WebApplication app(settings);
    const auto message = std::make_shared<const std::string>(reinterpret_cast<const char *>(data), size);
    std::shared_ptr<const std::string> reply;
    try {
        reply = app.Execute(message);
    } catch (const std::exception &e) {
        fuzz::Fail(std::string("a message ended in an exception: ") + e.what());
    }
    if (!reply || reply->empty()) fuzz::Fail("a message without a reply");
    return 0;
}
