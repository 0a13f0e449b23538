/*
 * Checks how a path and the text of a file lead to a language id, and how ids become names and
 * lists for display. Detection tries numbered rules in order and the first match wins: path rules
 * come before those that read the text, with "plaintext" as the last resort. A caller's predicate
 * says which ids have a grammar, but only some rules ask it. The remaining tests cover fence
 * names, the lookup tables and the sorted language list.
 */
#include "core/language_detection.h"

#include <gtest/gtest.h>

#include <set>

namespace ternova {
namespace {

// A grammar registry with a few ids, as the editor's would have.
const std::set<std::string, std::less<>> kGrammars{
    "bash", "c",    "cmake",      "cpp",        "diff", "dockerfile", "go",         "haskell",    "ini",
    "json", "lua",  "makefile",   "markdown",   "perl", "php",        "powershell", "properties", "python",
    "ruby", "toml", "typescript", "javascript", "xml",  "yaml",       "awk",        "groovy"};

// "plaintext" counts as supported though it is not in the set. The set's std::less<> lets contains
// take the string_view without building a string.
bool supported(std::string_view id) {
  return id == "plaintext" || kGrammars.contains(id);
}

// Without text only the rules on the path can match.
std::string detect(std::string_view path, std::string_view text = {}) {
  return detectLanguageId(path, text, supported);
}

struct DetectCase {
  const char* path;
  const char* text;
  const char* expected;
};

class DetectLanguageTest : public ::testing::TestWithParam<DetectCase> {};

// A rule whose language is unsupported does not end the search. style.styl stands for stylus,
// which kGrammars lacks, so its shebang is read and gives python.
TEST_P(DetectLanguageTest, GivesTheLanguageOfTheFirstMatchingRule) {
  const auto& c = GetParam();
  EXPECT_EQ(detect(c.path, c.text), c.expected) << c.path << " / " << c.text;
}

// Some rows matter for what they rule out. Cargo.TOML gives ini although toml is a grammar here,
// so a table row wins over the extension taken as an id. /etc/app/config lies outside .ssh and
// .trel and is judged by its text. mksh counts as a shell but tclsh does not, so ending in "sh" is
// not enough. "--- b/file" alone is no patch, while "--- a/file" is.
INSTANTIATE_TEST_SUITE_P(
    Rules, DetectLanguageTest,
    ::testing::Values(
        // 1 and 3: backslashes separate; prefixes of well-known names.
        DetectCase{"/home/u/Dockerfile.dev", "", "dockerfile"},
        DetectCase{"C:\\src\\Makefile.win", "", "makefile"},
        DetectCase{"/x/Containerfile.prod", "", "dockerfile"}, DetectCase{"/x/.env.local", "", "ini"},
        DetectCase{"/x/prod.env", "", "ini"},
        // The last non-empty segment counts; trailing slashes do not.
        DetectCase{"/x/Makefile/", "", "makefile"}, DetectCase{"Gemfile", "", "ruby"},
        // 2: file names, case-insensitive, only when supported.
        DetectCase{"/x/.env", "", "ini"}, DetectCase{"/x/.bashrc", "", "bash"},
        DetectCase{"/x/CMakeLists.txt", "", "cmake"}, DetectCase{"/x/go.sum", "", "plaintext"},
        DetectCase{"/x/package.json", "", "json"}, DetectCase{"/x/PKGBUILD", "", "bash"},
        // An unsupported file-name language falls through to the next rules.
        DetectCase{"/etc/nginx/nginx.conf", "", "ini"},
        DetectCase{"/x/.vimrc", "\" vim settings", "plaintext"}, DetectCase{"/x/pf.conf", "", "ini"},
        // 4: client configuration.
        DetectCase{"/home/u/.ssh/config", "", "properties"},
        DetectCase{"C:\\Users\\u\\.ssh\\config", "", "properties"},
        DetectCase{"/home/u/.trel/config", "Host a", "properties"},
        DetectCase{"/etc/app/config", "#!/bin/sh\necho", "bash"},
        DetectCase{"/etc/app/config", "", "plaintext"},
        // 5: extensions and ids.
        DetectCase{"/x/main.CPP", "", "cpp"}, DetectCase{"/x/a.tsx", "", "typescript"},
        DetectCase{"/x/Cargo.TOML", "", "ini"}, DetectCase{"/x/page.html", "", "xml"},
        DetectCase{"/x/s.hs", "", "haskell"}, DetectCase{"/x/archive.tar.gz", "", "plaintext"},
        // An extension that names a supported id itself.
        DetectCase{"/x/notes.haskell", "", "haskell"},
        // An unsupported extension language falls through to the text.
        DetectCase{"/x/style.styl", "#!/usr/bin/env python", "python"},
        // A leading or trailing dot is no extension.
        DetectCase{"/x/.hidden", "", "plaintext"}, DetectCase{"/x/notes.", "", "plaintext"},
        DetectCase{"/x/.json", "", "plaintext"},
        // 6: empty text.
        DetectCase{"/x/README", "", "plaintext"},
        // 7: shebangs, the first word found deciding.
        DetectCase{"/x/tool", "#!/usr/bin/env python3\nprint(1)", "python"},
        DetectCase{"/x/tool", "#!/usr/bin/env node", "javascript"},
        DetectCase{"/x/tool", "#!/usr/bin/env -S deno run", "javascript"},
        DetectCase{"/x/tool", "#!/usr/bin/env bun", "javascript"},
        DetectCase{"/x/tool", "#!/usr/bin/ruby -w", "ruby"}, DetectCase{"/x/tool", "#!/usr/bin/perl", "perl"},
        DetectCase{"/x/tool", "#!/usr/bin/php", "php"}, DetectCase{"/x/tool", "#!/usr/bin/lua5.4", "lua"},
        DetectCase{"/x/tool", "#!/usr/bin/env pwsh", "powershell"},
        DetectCase{"/x/tool", "#!/usr/bin/awk -f", "awk"}, DetectCase{"/x/tool", "#! /bin/zsh", "bash"},
        DetectCase{"/x/tool", "#!/bin/sh", "bash"}, DetectCase{"/x/tool", "#!/usr/bin/env sh", "bash"},
        DetectCase{"/x/tool", "#!/bin/mksh", "bash"}, DetectCase{"/x/tool", "#!/usr/bin/fish", "bash"},
        DetectCase{"/x/tool", "  #!/USR/BIN/PYTHON  \r\n", "python"},
        // "python" comes before "bash" whatever the order in the line.
        DetectCase{"/x/tool", "#!/bin/bash python", "python"},
        // No known word: on to step 8, then 9.
        DetectCase{"/x/tool", "#!/usr/bin/tclsh", "plaintext"},
        // 8: markup and patches.
        DetectCase{"/x/page", "<!DOCTYPE html>\n<html>", "xml"},
        DetectCase{"/x/feed", "<?xml version=\"1.0\"?>", "xml"},
        DetectCase{"/x/index", "<?php echo 1;", "php"}, DetectCase{"/x/change", "diff --git a/x b/x", "diff"},
        DetectCase{"/x/change", "--- a/file\n+++ b/file", "diff"},
        DetectCase{"/x/change", "--- b/file", "plaintext"},
        // 9.
        DetectCase{"/x/README", "Hello", "plaintext"}));

// The predicate accepts only "plaintext", yet these rules still return their language, so a caller
// may receive an id it has no grammar for. .bashrc and a.py fall through instead, and with no text
// to read they end as plaintext.
TEST(DetectLanguageTest, RulesThreeFourSevenAndEightNeedNoGrammar) {
  auto nothing = [](std::string_view id) { return id == "plaintext"; };
  EXPECT_EQ(detectLanguageId("/x/Dockerfile.dev", "", nothing), "dockerfile");
  EXPECT_EQ(detectLanguageId("/x/.env.local", "", nothing), "ini");
  EXPECT_EQ(detectLanguageId("/h/.ssh/config", "", nothing), "properties");
  EXPECT_EQ(detectLanguageId("/x/tool", "#!/usr/bin/python", nothing), "python");
  EXPECT_EQ(detectLanguageId("/x/t", "<?php", nothing), "php");
  // Rules 2 and 5 do.
  EXPECT_EQ(detectLanguageId("/x/.bashrc", "", nothing), "plaintext");
  EXPECT_EQ(detectLanguageId("/x/a.py", "", nothing), "plaintext");
}

// Names are trimmed and lower-cased first, as " YML " and "Python" show. "styl" gives stylus
// though kGrammars lacks it: the predicate is asked about the name itself, not about what the
// table returns.
TEST(ResolveLanguageAliasTest, MapsFenceNames) {
  struct Case {
    const char* name;
    const char* expected;
  };
  for (const auto& c :
       {Case{" YML ", "yaml"}, Case{"", "plaintext"}, Case{"   ", "plaintext"}, Case{"haskell", "haskell"},
        Case{"Python", "python"}, Case{"py", "python"}, Case{"c++", "cpp"}, Case{"sh", "bash"},
        Case{"html", "xml"}, Case{"styl", "stylus"}, Case{"no-such-language", "plaintext"}}) {
    EXPECT_EQ(resolveLanguageAlias(c.name, supported), c.expected) << c.name;
  }
  // An id the grammar registry lacks goes through the extension table.
  auto nothing = [](std::string_view id) { return id == "plaintext"; };
  // "haskell" is an id but no key of the extension table, so without its grammar nothing is found.
  // "hs" is a key and resolves even so.
  EXPECT_EQ(resolveLanguageAlias("haskell", nothing), "plaintext");
  EXPECT_EQ(resolveLanguageAlias("hs", nothing), "haskell");
}

// Each dash becomes a space and each part gets a capital first letter. Empty parts keep their
// spaces, so "a--bcd" has two in the middle and "-abc" starts with one. Ids of one or two
// characters are written in capitals throughout, as "gn" becomes GN.
TEST(LanguageDisplayNameTest, FormatsIds) {
  struct Case {
    const char* id;
    const char* expected;
  };
  for (const auto& c : {Case{"python-repl", "Python Repl"}, Case{"x86asm", "X86asm"}, Case{"1c", "1C"},
                        Case{"gn", "GN"}, Case{"sql-mysql", "Sql Mysql"}, Case{"a--bcd", "A  Bcd"},
                        Case{"-abc", " Abc"}, Case{"", ""}, Case{"abc", "Abc"}, Case{"j", "J"}}) {
    EXPECT_EQ(formatLanguageDisplayName(c.id), c.expected) << c.id;
  }
}

TEST(LanguageTablesTest, HoldTheRowsTheEditorNeeds) {
  const auto& info = languageInfoMap();
  // Ends the test here if the row is missing, since at() below would throw.
  ASSERT_TRUE(info.contains("plaintext"));
  EXPECT_EQ(info.at("plaintext").displayName, "Plain Text");
  EXPECT_FALSE(info.at("plaintext").hasCommentTokens());
  // The trailing space belongs to the token, REM being a word that must stand apart from the text
  // after it.
  EXPECT_EQ(info.at("dos").lineComment, "REM ");
  EXPECT_EQ(info.at("xml").displayName, "HTML / XML");
  EXPECT_EQ(info.at("ini").displayName, "INI / TOML");
  EXPECT_EQ(info.at("diff").displayName, "Diff / Patch");
  EXPECT_EQ(info.at("objectivec").displayName, "Objective-C");
  EXPECT_EQ(info.at("powershell").blockCommentStart, "<#");
  EXPECT_EQ(info.at("powershell").blockCommentEnd, "#>");
  for (const auto& [id, row] : info) {
    // Each row repeats its key as its id, so a row handed on by itself, as in the list test below,
    // still tells which language it is.
    EXPECT_EQ(id, row.id);
    // A block comment has both ends or none.
    EXPECT_EQ(row.blockCommentStart.has_value(), row.blockCommentEnd.has_value()) << id;
  }
  // Keys are lower case.
  for (const auto* table : {&languageFileNameMap(), &languageExtensionMap()}) {
    // Paths match these keys whatever their case, main.CPP finding cpp, so a capital letter in a
    // key would break that.
    for (const auto& [key, id] : *table) {
      for (char c : key) EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
    }
  }
  EXPECT_EQ(languageFileNameMap().at("fstab"), "properties");
  EXPECT_EQ(languageExtensionMap().at("ino"), "arduino");
}

// Seven ids give six names, because the repeated python is listed once. Order follows the display
// name and not the id, apart from Plain Text, which would otherwise stand between C++ and Python.
TEST(LanguageListTest, PutsPlainTextFirstAndSortsTheRestByNameIgnoringCase) {
  std::vector<std::string> ids{"zsh-like", "python", "b-x", "plaintext", "cpp", "python", "awk"};
  // Ids without a table row, such as zsh-like and b-x, get a name formed from the id and no
  // comment tokens, so every id yields an entry.
  auto infoOf = [](std::string_view id) {
    const auto& table = languageInfoMap();
    if (auto it = table.find(id); it != table.end()) return it->second;
    return CodeLanguageInfo{std::string(id), formatLanguageDisplayName(id), {}, {}, {}};
  };
  const auto list = buildLanguageList(ids, infoOf);
  std::vector<std::string> names;
  for (const auto& info : list) names.push_back(info.displayName);
  EXPECT_EQ(names, (std::vector<std::string>{"Plain Text", "AWK", "B X", "C++", "Python", "Zsh Like"}));
}

}  // namespace
}  // namespace ternova
