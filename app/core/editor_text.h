// The text side of the editor without Qt: whether bytes are text, which line
// break a text uses, decoding a file's bytes as UTF-8 (byte-order mark,
// malformed input and characters the text widget would split lines at
// accounted for), re-laying out JSON and the POSIX `cksum`.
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

/// A character the text widget takes for the end of a line wherever it stands
/// (U+2029 paragraph separator, and U+FDD0 and U+FDD1, which mark frames in
/// it). While a file is edited each is held as a noncharacter of its own that
/// the widget keeps inside the line; a save writes the original back.
struct HeldCharacter {
  char16_t original;
  char16_t standIn;
};

inline constexpr HeldCharacter kHeldCharacters[] = {
    {0x2029, 0xFDEC},
    {0xFDD0, 0xFDED},
    {0xFDD1, 0xFDEE},
};

/// The stand-in of a held character, or `c` itself.
constexpr char16_t holdCharacter(char16_t c) {
  for (const HeldCharacter& held : kHeldCharacters)
    if (held.original == c) return held.standIn;
  return c;
}

/// The character a stand-in holds, or `c` itself.
constexpr char16_t releaseCharacter(char16_t c) {
  for (const HeldCharacter& held : kHeldCharacters)
    if (held.standIn == c) return held.original;
  return c;
}

/// The UTF-8 text with every stand-in turned back into the character it holds.
std::string releaseHeldCharacters(std::string text);

/// The bytes of a file as text.
struct DecodedText {
  /// Well-formed UTF-8, without the byte-order mark, held characters replaced
  /// by their stand-ins.
  std::string text;
  /// The bytes started with the UTF-8 byte-order mark.
  bool hasBom = false;
  /// Malformed sequences replaced by U+FFFD.
  std::size_t replacements = 0;
  /// Stand-in characters the bytes held themselves: a save would write them
  /// as the characters they stand in for.
  std::size_t standInsRead = 0;

  /// Writing the text back would not give the bytes it came from.
  bool lossy() const { return replacements != 0 || standInsRead != 0; }
};

/// The UTF-8 byte-order mark.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

/// Decodes a file's bytes as UTF-8, each malformed sequence replaced by U+FFFD
/// and each held character by its stand-in.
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
