/*
 * Turns bytes into UTF-8 text by copying well-formed runs whole and stepping byte by byte only
 * through split or malformed characters. `needed_`, `lower_`, `upper_` and `partial_` carry an
 * open character from one `decode` call to the next. Chunks must therefore arrive in stream order,
 * with `finish` after the last one to report a character left open.
 */
#include "core/utf8_stream_decoder.h"

#include <cstdint>
#include <utility>

#include "base/exception.h"
#include "base/utf8.h"

namespace ternova {
namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";
}  // namespace

void Utf8StreamDecoder::reset() noexcept {
  needed_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
  partial_.clear();
}

void Utf8StreamDecoder::malformed(std::string& out, std::uint64_t offset, const char* what) {
  // The reset comes before the throw, so strict mode leaves no half-read character behind either.
  // With `needed_` at 0, `decode` can look at the same byte again as a possible first byte.
  reset();
  trel::FormatException error(std::string(what) + " (at offset " + std::to_string(offset) + ")");
  if (mode_ == Mode::kStrict) throw error;
  if (!firstError_ && !firstErrorTaken_) firstError_ = trel::describeError(error);
  out += kReplacement;
}

std::optional<std::string> Utf8StreamDecoder::takeFirstError() {
  // The flag stays set, so that `malformed` stores no later error as if it were the first.
  if (firstError_) firstErrorTaken_ = true;
  return std::exchange(firstError_, std::nullopt);
}

std::string Utf8StreamDecoder::decode(trel::ByteView chunk) {
  std::string out;
  out.reserve(chunk.size() + partial_.size());
  decode(chunk, out);
  return out;
}

void Utf8StreamDecoder::decode(trel::ByteView chunk, std::string& out) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    unsigned char b = chunk[i];
    std::uint64_t at = offset_ + i;
    if (needed_ == 0) {
      // Copy a run of whole, well-formed characters at once.
      const std::size_t end = i + trel::wellFormedUtf8Length(chunk.subspan(i));
      if (end != i) {
        out.append(reinterpret_cast<const char*>(chunk.data() + i), end - i);
        i = end;
        continue;
      }
      // A malformed byte, or a character that the next chunk finishes.
      if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        needed_ = 2;
        if (b == 0xE0) lower_ = 0xA0;  // no overlong forms
        if (b == 0xED) upper_ = 0x9F;  // no surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        needed_ = 3;
        if (b == 0xF0) lower_ = 0x90;  // no overlong forms
        if (b == 0xF4) upper_ = 0x8F;  // nothing above U+10FFFF
      } else {
        malformed(out, at, b < 0xC0 ? "Unexpected extension byte" : "Bad UTF-8 encoding");
        ++i;
        continue;
      }
      partial_.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // When replacing, E2 82 41 gives one U+FFFD and then "A": E2 sets `needed_` to 2, 82 lowers it
    // to 1, and 41 lies below `lower_`.
    if (b < lower_ || b > upper_) {
      // The character ends early; this byte starts over (it is not consumed).
      malformed(out, at, "Missing extension byte");
      continue;
    }
    // The narrowed range holds for the second byte only.
    lower_ = 0x80;
    upper_ = 0xBF;
    partial_.push_back(static_cast<char>(b));
    ++i;
    if (--needed_ == 0) {
      out += partial_;
      partial_.clear();
    }
  }
  offset_ += chunk.size();
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  if (needed_ != 0) malformed(out, offset_, "Unfinished UTF-8 octet sequence");
  return out;
}

}  // namespace ternova
