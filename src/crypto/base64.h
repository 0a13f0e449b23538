// Standard Base64 (RFC 4648 section 4) as used in key files, public key lines
// and known_hosts entries.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace trel {

/// The standard Base64 text of `bytes`, with "=" padding.
std::string base64Encode(ByteView bytes);

/// Decodes standard Base64 text. Padding is optional, but when present it must be
/// correct; white space is not allowed. Throws FormatException whose message names the
/// fault (for example "Invalid character (at character 5)").
Bytes base64Decode(std::string_view text);

}  // namespace trel
