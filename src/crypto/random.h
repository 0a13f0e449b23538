// The process-wide secure random source (the operating system's, through OpenSSL).
#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.h"

namespace trel {

/// Fills `out` with bytes from the secure random generator; throws on failure.
void secureRandomFill(std::span<std::uint8_t> out);

/// Returns `count` bytes from the secure random generator.
Bytes secureRandomBytes(std::size_t count);

}  // namespace trel
