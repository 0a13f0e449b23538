#include "core/editor_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/utf8_stream_decoder.h"

namespace ternova {
namespace {

constexpr std::size_t kBinarySample = 4096;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::size_t countOccurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

/// Accepts every event and keeps the parser's message of the first error.
class JsonValidator {
 public:
  using json = nlohmann::json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Returning false ends the parse, which makes sax_parse() return false and leaves this text
    // for the exception.
    message = error.what();
    return false;
  }

  std::string message;
};

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Lays out JSON that is known to be valid, copying every token as written.
class JsonLayout {
 public:
  JsonLayout(std::string_view text, bool minify, int indent) : text_(text), minify_(minify), indent_(indent) {
    out_.reserve(text.size() + text.size() / 4);
  }

  // One pass over the tokens, with white space between them dropped. With an indent of 2, {"a":[]}
  // runs like this: "{" sets afterOpen, the key therefore starts a line at depth 1, ":" adds its
  // blank, "]" directly after "[" adds no line, and "}" goes on a new line at depth 0.
  std::string run() {
    std::size_t depth = 0;
    bool afterOpen = false;  // the last token opened an object or an array
    while (true) {
      skipSpace();
      if (at_ >= text_.size()) break;
      const char c = text_[at_];
      if (c == '}' || c == ']') {
        // Lowered before the line break so that the closing bracket lines up with the line that
        // opened it. Valid JSON has an opener for each closer, so the unsigned depth cannot wrap
        // below zero.
        --depth;
        if (!afterOpen) newLine(depth);
        out_.push_back(c);
        ++at_;
        afterOpen = false;
        continue;
      }
      // The break after an opening bracket waits until the next token is known; written at once,
      // it would split "{}" and "[]".
      if (afterOpen) newLine(depth);
      afterOpen = false;
      switch (c) {
        case '{':
        case '[':
          out_.push_back(c);
          ++at_;
          ++depth;
          afterOpen = true;
          break;
        case ',':
          out_.push_back(',');
          ++at_;
          newLine(depth);
          break;
        case ':':
          out_.push_back(':');
          if (!minify_) out_.push_back(' ');
          ++at_;
          break;
        case '"':
          copyString();
          break;
        default:
          copyWord();
          break;
      }
    }
    // Moves the buffer out, so a JsonLayout is good for a single run.
    return std::move(out_);
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && isJsonSpace(text_[at_])) ++at_;
  }

  void newLine(std::size_t depth) {
    if (minify_) return;
    out_.push_back('\n');
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
  }

  void copyString() {
    // Steps over the opening quote. The loop then skips a backslash together with the character
    // after it, so an escaped quote does not end the string.
    const std::size_t start = at_++;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    // Takes in the closing quote; the bound keeps the position within the text even when an escape
    // skip has passed its end.
    at_ = std::min(at_ + 1, text_.size());
    out_.append(text_.substr(start, at_ - start));
  }

  /// A number or a literal: everything up to the next delimiter.
  void copyWord() {
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (isJsonSpace(c) || c == ',' || c == ':' || c == '}' || c == ']' || c == '{' || c == '[' || c == '"')
        break;
      ++at_;
    }
    if (at_ == start) ++at_;  // cannot happen in valid JSON; never loop forever
    out_.append(text_.substr(start, at_ - start));
  }

  std::string_view text_;
  bool minify_;
  int indent_;
  std::size_t at_ = 0;
  std::string out_;
};

/// The UTF-8 form of a character of the Basic Multilingual Plane.
std::string utf8Of(char16_t c) {
  // A surrogate half must not be passed in: it would come out as three bytes that are not valid
  // UTF-8.
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

/// Replaces each `from` by `to` in place (both three bytes long).
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the text just written, so a replacement is not examined again. Equal
  // lengths also mean that nothing after it has to be shifted.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Each entry is the remainder of one byte placed in the top eight bits, worked out from the
    // highest bit down. posixChecksum() shifts in the same direction, and the two have to agree.
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000U) != 0 ? (c << 1) ^ 0x04C11DB7U : c << 1;
    table[i] = c;
  }
  return table;
}

}  // namespace

std::string_view lineBreakLabel(LineBreakKind kind) {
  switch (kind) {
    case LineBreakKind::crlf:
      return "CRLF";
    case LineBreakKind::cr:
      return "CR";
    case LineBreakKind::lf:
      break;
  }
  return "LF";
}

std::string_view lineBreakText(LineBreakKind kind) {
  switch (kind) {
    case LineBreakKind::crlf:
      return "\r\n";
    case LineBreakKind::cr:
      return "\r";
    case LineBreakKind::lf:
      break;
  }
  return "\n";
}

bool looksBinary(trel::ByteView bytes) {
  const std::size_t length = std::min(bytes.size(), kBinarySample);
  if (length == 0) return false;
  std::size_t control = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == 0x00) return true;
    // Tab, line feed, vertical tab, form feed and carriage return (0x09-0x0D) are ordinary in text
    // and are not counted. Of 100 bytes, 15 control bytes give 1500 > 1500, still text; 16 make it
    // binary.
    if ((b >= 0x01 && b <= 0x08) || (b >= 0x0E && b <= 0x1F)) ++control;
  }
  // control / length > 0.15, in integers: exactly 15 % is text.
  return control * 100 > length * 15;
}

LineBreakKind detectLineBreak(std::string_view text) {
  std::size_t feeds = 0;
  std::size_t pairs = 0;
  const char* data = text.data();
  const char* end = data + text.size();
  for (const char* p = data; p < end;) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (found == nullptr) break;
    const char* feed = static_cast<const char*>(found);
    ++feeds;
    // The first test keeps a line feed at the very start from reading the byte before the buffer.
    if (feed > data && feed[-1] == '\r') ++pairs;
    p = feed + 1;
  }
  if (feeds == 0) return text.find('\r') != std::string_view::npos ? LineBreakKind::cr : LineBreakKind::lf;
  // One pair among two line feeds gives 2 < 2, so CRLF; one among three gives 2 < 3, so LF.
  if (pairs == 0 || 2 * pairs < feeds) return LineBreakKind::lf;
  return LineBreakKind::crlf;
}

DecodedText decodeEditorText(trel::ByteView bytes) {
  DecodedText decoded;
  const trel::ByteView bom = trel::asBytes(kUtf8Bom);
  if (bytes.size() >= bom.size() && std::equal(bom.begin(), bom.end(), bytes.begin())) {
    decoded.hasBom = true;
    // Dropped from the view itself, so the decoder and the count over the input below both work on
    // the same bytes without the mark.
    bytes = bytes.subspan(bom.size());
  }
  Utf8StreamDecoder decoder;
  decoded.text = decoder.decode(bytes);
  // What the decoder returns at the end of the stream belongs to the text and must be in place
  // before anything is counted.
  decoded.text += decoder.finish();
  if (decoder.takeFirstError()) {
    // Every U+FFFD the input did not hold itself is a replacement.
    const std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // An input holding one genuine U+FFFD and two malformed sequences decodes to three of them: 3
    // - 1 = 2 replacements.
    decoded.replacements = countOccurrences(decoded.text, kReplacementCharacter) -
                           countOccurrences(input, kReplacementCharacter);
  }
  // All of these start with 0xE2 or 0xEF: most texts need no search at all.
  if (decoded.text.find_first_of("\xE2\xEF") == std::string::npos) return decoded;
  for (const HeldCharacter& held : kHeldCharacters)
    decoded.standInsRead += countOccurrences(decoded.text, utf8Of(held.standIn));
  for (const HeldCharacter& held : kHeldCharacters)
    replaceAll(decoded.text, utf8Of(held.original), utf8Of(held.standIn));
  return decoded;
}

std::string releaseHeldCharacters(std::string text) {
  for (const HeldCharacter& held : kHeldCharacters)
    replaceAll(text, utf8Of(held.standIn), utf8Of(held.original));
  return text;
}

std::string formatJson(std::string_view text, bool minify, int indent) {
  JsonValidator validator;
  if (!nlohmann::json::sax_parse(text, &validator)) throw JsonSyntaxError(validator.message);
  // A negative indent is raised to 0, since newLine() converts it to an unsigned size and would
  // ask for a huge run of blanks.
  return JsonLayout(text, minify, std::max(indent, 0)).run();
}

std::uint32_t posixChecksum(trel::ByteView bytes) {
  // Built on the first call and shared by later ones; the language makes this initialisation
  // thread-safe.
  static const std::array<std::uint32_t, 256> table = makeCrcTable();
  std::uint32_t crc = 0;
  auto feed = [&](std::uint8_t b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
  for (std::uint8_t b : bytes) feed(b);
  // The length follows the data, lowest byte first and without leading zero bytes: 300 is 0x012C
  // and feeds 0x2C, then 0x01. Empty input feeds nothing and yields 0xFFFFFFFF.
  for (std::uint64_t length = bytes.size(); length != 0; length >>= 8)
    feed(static_cast<std::uint8_t>(length & 0xFF));
  return ~crc;
}

}  // namespace ternova
