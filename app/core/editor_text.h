// The text side of the editor without Qt: whether bytes are text, which line
// break a text uses, decoding a file's bytes as UTF-8 (byte-order mark and
// malformed input accounted for), re-laying out JSON and the POSIX `cksum`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ternova {

/// How the lines of a text end, in the status bar's order.
enum class LineBreakKind { crlf, cr, lf };

/// "CRLF", "CR" or "LF".
std::string_view lineBreakLabel(LineBreakKind kind);
/// "\r\n", "\r" or "\n".
std::string_view lineBreakText(LineBreakKind kind);

/// The bytes look like a binary file: judged on the first 4096 bytes, a NUL byte
/// makes them binary, else more than 15 % control bytes (0x01-0x08, 0x0E-0x1F).
bool looksBinary(trel::ByteView bytes);

/// The line break a text uses: `cr` when it has carriage returns and no line
/// feed; otherwise `crlf` when at least half of its line feeds follow a
/// carriage return, else `lf`.
LineBreakKind detectLineBreak(std::string_view text);

/// The bytes of a file as text.
struct DecodedText {
  /// Well-formed UTF-8, without the byte-order mark.
  std::string text;
  /// The bytes started with the UTF-8 byte-order mark.
  bool hasBom = false;
  /// Malformed sequences replaced by U+FFFD.
  std::size_t replacements = 0;

  /// Writing the text back would not give the bytes it came from.
  bool lossy() const { return replacements != 0; }
};

/// The UTF-8 byte-order mark.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

/// Decodes a file's bytes as UTF-8, each malformed sequence replaced by U+FFFD.
DecodedText decodeEditorText(trel::ByteView bytes);

/// Text that is not JSON; the message is the parser's.
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The JSON `text` laid out again with its tokens as written (numbers, string
/// escapes and repeated keys stay): minified without any whitespace, or one
/// member or element per line, `indent` blanks per level, ": " after each key
/// and empty objects and arrays kept as "{}" and "[]". Throws JsonSyntaxError.
std::string formatJson(std::string_view text, bool minify, int indent);

/// The checksum POSIX `cksum` prints for these bytes (CRC-32, length included).
std::uint32_t posixChecksum(trel::ByteView bytes);

}  // namespace ternova
