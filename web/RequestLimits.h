#pragma once

#include <cstddef>
#include <cstdint>

// What one HTTP request may hold, on every port that reads one: the WebSocket port's upgrade
// request is read with the same limits as the requests of the HTTP ports.
struct RequestLimits {
    // Requests come from web pages; the largest API body is far smaller.
    static constexpr std::uint64_t kBody = 10000;
    // The parser's own default header limit, set explicitly.
    static constexpr std::uint32_t kHeader = 8192;
    // The read buffer's maximum. The largest request accepted fits whole, so that no request it
    // would answer is refused for its chunk lines or trailer; what the parser must hold in one
    // piece (a chunk line, the trailer) cannot grow past it, and a request that needs more is a
    // bad request.
    static constexpr std::size_t kBuffer = kHeader + kBody;
};
