// One-shot message digests.
#pragma once

#include "base/bytes.h"

namespace trel {

/// The 32-byte SHA-256 digest of `data`.
Bytes sha256(ByteView data);

}  // namespace trel
