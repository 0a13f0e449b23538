#include "core/utf8_stream_decoder.h"

#include <utility>

#include "base/exception.h"

namespace ternova {
namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";
}

void Utf8StreamDecoder::reset() noexcept {
  needed_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
  partial_.clear();
}

void Utf8StreamDecoder::malformed(std::string& out, std::uint64_t offset, const char* what) {
  reset();
  trel::FormatException error(std::string(what) + " (at offset " + std::to_string(offset) + ")");
  if (mode_ == Mode::kStrict) throw error;
  if (!firstError_ && !firstErrorTaken_) firstError_ = error.what();
  out += kReplacement;
}

std::optional<std::string> Utf8StreamDecoder::takeFirstError() {
  if (firstError_) firstErrorTaken_ = true;
  return std::exchange(firstError_, std::nullopt);
}

std::string Utf8StreamDecoder::decode(trel::ByteView chunk) {
  std::string out;
  out.reserve(chunk.size() + partial_.size());
  std::size_t i = 0;
  while (i < chunk.size()) {
    unsigned char b = chunk[i];
    std::uint64_t at = offset_ + i;
    if (needed_ == 0) {
      if (b < 0x80) {
        // Copy a run of ASCII at once.
        std::size_t end = i + 1;
        while (end < chunk.size() && chunk[end] < 0x80) ++end;
        out.append(reinterpret_cast<const char*>(chunk.data() + i), end - i);
        i = end;
        continue;
      }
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
    if (b < lower_ || b > upper_) {
      // The character ends early; this byte starts over (it is not consumed).
      malformed(out, at, "Missing extension byte");
      continue;
    }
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
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  if (needed_ != 0) malformed(out, offset_, "Unfinished UTF-8 octet sequence");
  return out;
}

}  // namespace ternova
