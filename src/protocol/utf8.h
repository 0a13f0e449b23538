// Strict UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/bytes.h"

namespace trel {

/// The offset of the first byte that breaks strict UTF-8, or nothing when all of it is valid.
std::optional<std::size_t> findInvalidUtf8(ByteView bytes);

/// Decodes strict UTF-8 into a std::string (the same octets); throws FormatException on malformed input.
std::string decodeUtf8(ByteView bytes);

}  // namespace trel
