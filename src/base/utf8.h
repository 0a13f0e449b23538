// Strict UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF),
// lenient decoding, and text from peers made safe to show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace trel {

/// The offset of the first byte that breaks strict UTF-8, or nothing when all of it is valid.
std::optional<std::size_t> findInvalidUtf8(ByteView bytes);

/// The length of the longest start of `bytes` made of whole, well-formed
/// characters of strict UTF-8: where the first malformed byte or the first
/// unfinished character begins, or the size when there is none. Checks 32
/// bytes at a time where the processor has AVX2.
std::size_t wellFormedUtf8Length(ByteView bytes);

namespace detail {
/// wellFormedUtf8Length one character at a time, on any processor.
std::size_t wellFormedUtf8LengthScalar(ByteView bytes);
/// Whether wellFormedUtf8Length checks blocks with AVX2 here.
bool hasVectorUtf8Check();
}  // namespace detail

/// Decodes strict UTF-8 into a std::string (the same octets); throws FormatException on malformed input.
std::string decodeUtf8(ByteView bytes);

/// Decodes UTF-8 leniently: each maximal ill-formed subpart becomes U+FFFD. Never throws.
std::string decodeUtf8Lossy(ByteView bytes);

/// Longest text, in characters, that `safePeerText` lets through.
inline constexpr std::size_t kMaxPeerTextCharacters = 200;

/// Makes text that came from a peer safe to put into a message shown on a
/// terminal or in a log: malformed UTF-8, control characters (C0, DEL, C1) and
/// bidirectional formatting characters become U+FFFD, and a text longer than
/// 200 characters is cut to 199 characters followed by "…".
std::string safePeerText(std::string_view text);

}  // namespace trel
