/*
 * Turns logged text into lines that can go to a terminal. Control characters are first rewritten
 * as visible text, and only then does the line get its colour sequences, chosen by its opening
 * marker. That order matters: the other way round, the console's own escapes would be spelled out
 * too.
 */
#include "core/console_line.h"

namespace ternova {

namespace {

void caret(std::string& out, unsigned char control) {
  out += '^';
  // ESC is 0x1b, and 0x1b + 0x40 is '[', giving "^[". DEL would land outside ASCII that way, hence
  // its own case.
  out += control == 0x7f ? '?' : static_cast<char>(control + 0x40);
}

}  // namespace

std::string neutralizeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A carriage return elsewhere would move the cursor back over text already shown, so it
    // becomes "^M".
    if (c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      caret(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control in UTF-8: some terminals take U+009B as the start of a sequence.
      out += "M-";
      // U+009B is the bytes C2 9B: 0x9b - 0x80 is 0x1b, written "M-^[". The second byte is used up
      // here, so the index skips it.
      caret(out, static_cast<unsigned char>(text[i + 1]) - 0x80);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string consoleLine(std::string_view text) {
  const std::string line = neutralizeControls(text);
  auto wrapped = [&](const char* sgr) { return std::string("\x1b[") + sgr + "m" + line + "\x1b[0m"; };
  const std::string_view view = line;
  if (view.starts_with("[Error]") || view.starts_with("[Security Warning]")) return wrapped("1;31");
  if (view.starts_with("[Info]")) return wrapped("1;34");
  if (view.starts_with("[Notice]")) return wrapped("1;33");
  if (view.starts_with("$ ")) return "\x1b[1;32m$ \x1b[0m" + line.substr(2);
  return line;
}

}  // namespace ternova
