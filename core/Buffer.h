#pragma once

#include <cstdint>
#include <vector>

// The byte buffer of the whole system: card commands and responses, keys, digests, wire data.
using Buffer = std::vector<uint8_t>;
