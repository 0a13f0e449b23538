// The debug console's lines: coloured by their level marker, and text from
// elsewhere shown rather than obeyed.
#include "core/console_line.h"

#include <gtest/gtest.h>

#include <string>

namespace ternova {
namespace {

TEST(ConsoleLine, ColouredByHowTheLineBegins) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"[Error] failed", "\x1b[1;31m[Error] failed\x1b[0m"},
      {"[Security Warning] host key changed", "\x1b[1;31m[Security Warning] host key changed\x1b[0m"},
      {"[Info] connected", "\x1b[1;34m[Info] connected\x1b[0m"},
      {"[Notice] Persistent local sessions disabled",
       "\x1b[1;33m[Notice] Persistent local sessions disabled\x1b[0m"},
      {"$ ssh root@host", "\x1b[1;32m$ \x1b[0mssh root@host"},
      {"note: [Info] inside a line", "note: [Info] inside a line"},
      {"$x", "$x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(consoleLine(c.text), c.line) << c.text;
}

// A banner or an error text from a remote host cannot forge, recolour, move or
// hide console lines: its control characters are written out visibly, before the
// console adds its own colouring.
TEST(ConsoleLine, ControlCharactersFromElsewhereAreShownNotObeyed) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"[Info] motd \x1b[2J\x1b[H", "\x1b[1;34m[Info] motd ^[[2J^[[H\x1b[0m"},
      {"\x1b[1;31m[Security Warning] fake", "^[[1;31m[Security Warning] fake"},
      {"ok\rforged", "ok^Mforged"},
      {"bell\a back\b del\x7f nul" + std::string(1, '\0'), "bell^G back^H del^? nul^@"},
      {"csi \xc2\x9b"
       "2J caf\xc3\xa9",
       "csi M-^[2J caf\xc3\xa9"},
      {"two\nlines\r\nand\ttab", "two\nlines\r\nand\ttab"},
      {"ends with \r", "ends with ^M"},
  };
  for (const Case& c : cases) EXPECT_EQ(consoleLine(c.text), c.line) << c.text;
}

}  // namespace
}  // namespace ternova
