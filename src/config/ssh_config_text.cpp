/*
 * Turns a line into words and words back into a line, keeping no state between calls. quoteWord
 * relies on needsQuotes, whose character list has to cover the separators and the comment sign of
 * tokenize, so a separator added to one belongs in the other too.
 */
#include "config/ssh_config_text.h"

namespace trel::configtext {

namespace {}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  // A quote may open inside a word: a"b c"d is the single word ab cd. With no closing quote, the
  // rest of the line joins the current word, including any # or =.
  for (char c : line) {
    if (c == '#' && !quoted) break;
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '=')) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  bool first = true;
  for (const std::string& word : words) {
    if (!first) out += ' ';
    first = false;
    out += word;
  }
  return out;
}

std::string joinQuoted(const std::vector<std::string>& words) {
  std::string out;
  bool first = true;
  for (const std::string& word : words) {
    if (!first) out += ' ';
    first = false;
    out += quoteWord(word);
  }
  return out;
}

bool needsQuotes(std::string_view word) {
  // Also the white space that trimming a line would take from its end.
  return word.empty() || word.find_first_of(" \t#=\r\n\v\f") != std::string_view::npos;
}

std::string quoteWord(std::string_view word) {
  if (!needsQuotes(word) || word.find('"') != std::string_view::npos) return std::string(word);
  std::string out;
  out.reserve(word.size() + 2);
  out += '"';
  out += word;
  out += '"';
  return out;
}

}  // namespace trel::configtext
