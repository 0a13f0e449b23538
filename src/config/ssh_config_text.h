// Word-level helpers shared by the ssh_config reader and writer: trimming,
// splitting a line into words, and quoting a word so that it reads back as one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace trel::configtext {

/// The text without ASCII white space at either end.
constexpr std::string_view trim(std::string_view text) {
  return trimAsciiSpace(text);
}

/// ASCII lower-case copy.
std::string lowerAscii(std::string_view text);

/// Splits one configuration line into words: "#" outside double quotes starts a
/// comment, double quotes toggle quoting and are dropped, and outside quotes blanks,
/// tabs and "=" separate words. Empty words are never emitted.
std::vector<std::string> tokenize(std::string_view line);

/// The words joined by single blanks.
std::string join(const std::vector<std::string>& words);

/// The words joined by single blanks, each written by `quoteWord`, so that the text
/// splits back into the same words.
std::string joinQuoted(const std::vector<std::string>& words);

/// True when `tokenize` would not give `word` back as one word if written bare:
/// it is empty or holds a blank, a tab, "#", "=" or other ASCII white space.
bool needsQuotes(std::string_view word);

/// `word` as written in the file: in double quotes when `needsQuotes`, else bare.
/// A word that holds a double quote cannot be quoted and is written bare.
std::string quoteWord(std::string_view word);

}  // namespace trel::configtext
