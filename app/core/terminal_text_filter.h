// What every byte stream goes through on its way to a terminal tab: decoded as
// UTF-8 chunk by chunk, then passed through an SgrSanitizer. One filter serves
// one stream (a session's output, or a shell's standard output or error).
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "core/sgr_sanitizer.h"
#include "core/utf8_stream_decoder.h"

namespace ternova {

/// Bytes in, sanitized UTF-8 text for the terminal out.
class TerminalTextFilter {
 public:
  /// `mode` says what malformed UTF-8 becomes (replaced, or a FormatException).
  explicit TerminalTextFilter(Utf8StreamDecoder::Mode mode = Utf8StreamDecoder::Mode::kReplaceMalformed)
      : decoder_(mode) {}

  /// The text that can be shown now; unfinished characters and sequences wait for more bytes.
  std::string push(trel::ByteView bytes) {
    std::string text;
    text.reserve(bytes.size());
    push(bytes, text);
    return text;
  }
  /// The same, appended to `out` (unchanged when decoding fails in strict mode).
  void push(trel::ByteView bytes, std::string& out) {
    sanitizer_.appendProcessed(out, [&](std::string& text) { decoder_.decode(bytes, text); });
  }

  /// The end of the stream: whatever was held back, unchanged (an unfinished
  /// character counts as malformed).
  std::string finish() {
    std::string text = sanitizer_.process(decoder_.finish());
    return text + sanitizer_.flush();
  }

  /// What the first malformed input was (replacing mode), given once.
  std::optional<std::string> takeFirstError() { return decoder_.takeFirstError(); }
  /// Whether takeFirstError() has something to give.
  bool hasUntakenError() const noexcept { return decoder_.hasUntakenError(); }

 private:
  Utf8StreamDecoder decoder_;
  SgrSanitizer sanitizer_;
};

}  // namespace ternova
