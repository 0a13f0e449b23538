// Small ASCII text helpers shared by the file readers.
#pragma once

#include <string_view>

namespace trel {

/// Space, tab, CR, LF, VT or FF.
constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/// The text without ASCII white space at either end.
constexpr std::string_view trimAsciiSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace trel
