// Decodes a byte stream as UTF-8 chunk by chunk. A chunk that ends inside a
// character is not malformed: the character's first bytes wait for the next
// chunk. Malformed input is either replaced (one U+FFFD per maximal invalid
// subsequence, as browsers do) or reported as a FormatException.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ternova {

/// Streaming UTF-8 decoder whose output is always well-formed UTF-8.
class Utf8StreamDecoder {
 public:
  /// What malformed input becomes.
  enum class Mode {
    /// U+FFFD in its place; decoding never fails.
    kReplaceMalformed,
    /// trel::FormatException from `decode` or `finish`.
    kStrict,
  };

  explicit Utf8StreamDecoder(Mode mode = Mode::kReplaceMalformed) : mode_(mode) {}

  /// Decodes one chunk; the bytes of a character that is not complete yet are
  /// kept for the next chunk.
  std::string decode(trel::ByteView chunk);
  /// The same, appending the text to `out`.
  void decode(trel::ByteView chunk, std::string& out);

  /// The end of the stream: a character left unfinished is malformed.
  std::string finish();

  /// The error the first malformed input would have raised in strict mode
  /// (its text form), given once: later calls give nothing.
  std::optional<std::string> takeFirstError();
  /// Whether takeFirstError() has something to give.
  bool hasUntakenError() const noexcept { return firstError_.has_value(); }

  /// True while the first bytes of a character wait for the rest.
  bool hasPartialCharacter() const noexcept { return needed_ != 0; }

 private:
  void malformed(std::string& out, std::uint64_t offset, const char* what);
  void reset() noexcept;

  Mode mode_;
  int needed_ = 0;              // continuation bytes the current character still needs
  unsigned char lower_ = 0x80;  // allowed range of the next continuation byte
  unsigned char upper_ = 0xBF;
  std::string partial_;       // bytes of the current character so far
  std::uint64_t offset_ = 0;  // bytes consumed since the start of the stream
  std::optional<std::string> firstError_;
  bool firstErrorTaken_ = false;
};

}  // namespace ternova
