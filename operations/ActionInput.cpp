#include "ActionInput.h"

#include <exception>
#include <set>
#include <stdexcept>

// The public reader cannot tell "", {} and [] apart (all three become an empty node); the
// parser's callbacks can, so the body is read through them.
#include <boost/property_tree/json_parser/detail/read.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ApiException.h"
#include "LogManager.h"
#include "StringUtil.h"

namespace pt = boost::property_tree;
namespace json = boost::property_tree::json_parser::detail;

namespace {

constexpr int INPUT_UNREADABLE = 5001;
constexpr int INPUT_TOO_LONG = 5002;

// Every JSON container costs the parser a few stack frames; a small body of brackets must not
// exhaust an I/O thread's stack. No page sends a password nested this deep.
constexpr std::size_t MAX_NESTING = 64;

// The standard tree builder, which also notes which top-level members hold an object or array.
class MarkingCallbacks : public json::standard_callbacks<pt::ptree> {
    using Base = json::standard_callbacks<pt::ptree>;

public:
    void on_begin_string() {
        Base::on_begin_string();
        if (depth_ == 1 && is_key()) ++members_;
    }
    void on_begin_array() {
        Open();
        Base::on_begin_array();
    }
    void on_end_array() {
        --depth_;
        Base::on_end_array();
    }
    void on_begin_object() {
        Open();
        Base::on_begin_object();
    }
    void on_end_object() {
        --depth_;
        Base::on_end_object();
    }

    // Whether the top-level member at this position (in document order) is an object or array.
    bool IsContainer(std::size_t member) const { return containers_.count(member) != 0; }

private:
    void Open() {
        if (depth_ == 1 && members_ > 0) containers_.insert(members_ - 1);
        if (++depth_ > MAX_NESTING) throw std::runtime_error("nested too deep");
    }

    std::size_t depth_ = 0;
    std::size_t members_ = 0;
    std::set<std::size_t> containers_;
};

}  // namespace

std::string ActionInput::JsonMember(const WebApplication::Request &request, const std::string &name,
                                    std::size_t maxBytes) {
    const std::string &body = request.body();
    LOG_DEBUG << "body size:" << body.size();
    std::string value;
    try {
        MarkingCallbacks callbacks;
        json::utf8_utf8_encoding encoding;
        json::read_json_internal(body.begin(), body.end(), encoding, callbacks, std::string());
        const pt::ptree &tree = callbacks.output();
        std::size_t position = 0;
        auto member = tree.begin();
        while (member != tree.end() && member->first != name) ++member, ++position;
        if (member == tree.end() || callbacks.IsContainer(position)) throw ApiException(INPUT_UNREADABLE);
        value = member->second.data();
    } catch (const ApiException &) {
        throw;
    } catch (const std::exception &e) {
        throw ApiException(INPUT_UNREADABLE, e);
    }
    if (value.size() > maxBytes) throw ApiException(INPUT_TOO_LONG);
    return value;
}

std::string ActionInput::Parameter(const std::string &message, const std::string &name) {
    std::string value;
    try {
        // Equal names keep their order, so the last one given wins.
        for (const auto &param : StringUtil::get_params(message)) {
            if (param.first == name) value = param.second;
        }
    } catch (const std::exception &e) {
        throw ApiException(INPUT_UNREADABLE, e);
    }
    return value;
}
