#include "ActionInput.h"

#include <exception>
#include <set>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ApiException.h"
#include "LogManager.h"

namespace pt = boost::property_tree;

namespace {

constexpr int INPUT_UNREADABLE = 5001;
constexpr int INPUT_TOO_LONG = 5002;

// Every JSON container costs the parser a few stack frames; a small body of brackets must not
// exhaust an I/O thread's stack. No page sends a password nested this deep.
constexpr std::size_t MAX_NESTING = 64;

// What the tree cannot tell: Boost.PropertyTree's reader makes "", {} and [] the same empty
// node, and it recurses once per container. One pass over the text, before the reader, finds
// the nesting depth and which top-level members (in document order, as the tree keeps them)
// hold an object or array. Only a text the reader accepts is used, and for valid JSON a walk
// over the strings and brackets is exact; for any other text the reader fails with the same
// answer, so the walk need not judge it.
struct Outline {
    bool tooDeep = false;
    std::set<std::size_t> containers;
};

Outline Survey(const std::string &text) {
    Outline outline;
    std::size_t depth = 0;
    std::size_t members = 0;
    bool topIsObject = false;
    // The last character outside a string at depth 1: a string after '{' or ',' there is a key.
    char lastAtTop = '\0';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (depth == 1 && topIsObject && (lastAtTop == '{' || lastAtTop == ',')) ++members;
            if (depth == 1) lastAtTop = '"';
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
        } else if (c == '{' || c == '[') {
            if (depth == 0) topIsObject = c == '{';
            if (depth == 1 && members > 0) outline.containers.insert(members - 1);
            if (depth == 0) lastAtTop = c;
            if (++depth > MAX_NESTING) {
                outline.tooDeep = true;
                return outline;
            }
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
        } else if (depth == 1 && (c == ',' || c == ':')) {
            lastAtTop = c;
        }
    }
    return outline;
}

}  // namespace

std::string ActionInput::JsonMember(const WebApplication::Request &request, const std::string &name,
                                    std::size_t maxBytes) {
    const std::string &body = request.body();
    LOG_DEBUG << "body size:" << body.size();
    std::string value;
    try {
        const Outline outline = Survey(body);
        if (outline.tooDeep) throw ApiException(INPUT_UNREADABLE);
        pt::ptree tree;
        std::istringstream in(body);
        pt::read_json(in, tree);
        std::size_t position = 0;
        auto member = tree.begin();
        while (member != tree.end() && member->first != name) ++member, ++position;
        if (member == tree.end() || outline.containers.count(position) != 0) throw ApiException(INPUT_UNREADABLE);
        value = member->second.data();
    } catch (const ApiException &) {
        throw;
    } catch (const std::exception &e) {
        throw ApiException(INPUT_UNREADABLE, e);
    }
    if (value.size() > maxBytes) throw ApiException(INPUT_TOO_LONG);
    return value;
}

std::string_view ActionInput::Parameter(std::string_view message, std::string_view name) {
    const auto mark = message.find('?');
    std::string_view rest = mark == std::string_view::npos ? message : message.substr(mark + 1);
    std::string_view value;
    while (true) {
        const auto end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        const auto equals = item.find('=');
        // Equal names keep their order, so the last one given wins.
        if (equals != std::string_view::npos && item.find('=', equals + 1) == std::string_view::npos &&
            item.substr(0, equals) == name) {
            value = item.substr(equals + 1);
        }
        if (end == std::string_view::npos) return value;
        rest.remove_prefix(end + 1);
    }
}
