/*
 * Picks a highlight language for a file by trying rules from the most specific to the vaguest:
 * whole file name, name prefixes, extension, shebang, then the look of the first line. The rules
 * read constant tables that are built on first use and then shared for the life of the program.
 * Table keys are lower case, and the lookups lower-case their input to match, so a key with a
 * capital would never be found. The rest serves a language picker: names and comment tokens per
 * id, the sorted list, and a display name made from a bare id.
 */
#include "core/language_detection.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <utility>

namespace ternova {
namespace {

// One language id with all the keys that lead to it. The key list does not own its elements: they
// last only until the makeTable call that receives the groups is over.
struct TableGroup {
  std::string_view id;
  std::initializer_list<std::string_view> keys;
};

// Turns the groups inside out, from id with keys to key with id, copying both into strings.
// emplace leaves an existing key alone, so if two groups list the same key, the earlier group
// keeps it.
LanguageTable makeTable(std::initializer_list<TableGroup> groups) {
  LanguageTable table;
  for (const auto& group : groups) {
    for (auto key : group.keys) table.emplace(key, group.id);
  }
  return table;
}

// Works on ASCII letters alone and ignores the locale, so the bytes of UTF-8 names pass through
// unchanged.
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string lowerCase(std::string_view text) {
  std::string result(text);
  for (auto& c : result) c = asciiLower(c);
  return result;
}

// The carriage return counts as blank, which strips it from the first line of a file with CRLF
// line ends.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the caller's characters and is valid only as long as they are.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Null when the key is missing. A found pointer leads into the table itself, so it stays valid for
// the static tables used here.
const std::string* lookup(const LanguageTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// The id a shebang line names, or empty.
std::string_view shebangLanguage(std::string_view lowerLine) {
  struct Word {
    std::string_view word;
    std::string_view id;
  };
  // Searched in this order, anywhere in the line, and the first hit wins. "python" therefore also
  // covers "#!/usr/bin/env python3", and "awk" covers gawk. "/sh" needs its slash, since a bare
  // "sh" would also be found inside "fish" or "pwsh".
  static constexpr std::array<Word, 14> kWords{{
      {"python", "python"},
      {"node", "javascript"},
      {"deno", "javascript"},
      {"bun", "javascript"},
      {"ruby", "ruby"},
      {"perl", "perl"},
      {"php", "php"},
      {"lua", "lua"},
      {"pwsh", "powershell"},
      {"powershell", "powershell"},
      {"awk", "awk"},
      {"bash", "bash"},
      {"zsh", "bash"},
      {"/sh", "bash"},
  }};
  for (const auto& [word, id] : kWords) {
    if (lowerLine.find(word) != std::string_view::npos) return id;
  }
  // Catches "#!/usr/bin/env sh", where a blank and not a slash stands before the name. It is
  // tested at the end of the line only, so a longer word that begins with "sh" does not count.
  if (lowerLine.ends_with(" sh")) return "bash";
  // Neither name contains "/sh" or "bash", so the table above misses "#!/bin/ksh" and
  // "#!/usr/bin/fish".
  for (std::string_view word : {std::string_view("ksh"), std::string_view("fish")}) {
    if (lowerLine.find(word) != std::string_view::npos) return "bash";
  }
  return {};
}

}  // namespace

// Keys are complete names, and this table is asked before the other rules, which lets it overrule
// them. "makefile.pl" has to be here: the "makefile." prefix rule in detectLanguageId would
// otherwise claim it before its extension is looked at.
const LanguageTable& languageFileNameMap() {
  static const LanguageTable table = makeTable({
      {"dockerfile", {"dockerfile", "containerfile"}},
      {"makefile", {"makefile", "gnumakefile", "bsdmakefile", "justfile"}},
      {"cmake", {"cmakelists.txt"}},
      {"groovy", {"jenkinsfile"}},
      {"ruby",
       {"vagrantfile", "gemfile", "rakefile", "podfile", "fastfile", "appfile", "brewfile", "berksfile",
        "guardfile"}},
      {"plaintext", {"gemfile.lock", "go.sum"}},
      {"yaml",
       {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml", ".yarnrc", "procfile",
        ".clang-format", ".clang-tidy", ".gitlab-ci.yml", ".travis.yml"}},
      {"json",
       {"package.json", "package-lock.json", "tsconfig.json", "jsconfig.json", "composer.json", ".prettierrc",
        ".eslintrc", ".babelrc", "composer.lock", ".jshintrc"}},
      {"ini",
       {"cargo.toml", "cargo.lock", "pyproject.toml", ".env", ".editorconfig", ".gitconfig", ".npmrc",
        ".pylintrc", "setup.cfg", "tox.ini", "pipfile", ".gitmodules"}},
      {"go", {"go.mod", "go.work"}},
      {"gradle", {"build.gradle", "settings.gradle"}},
      {"nginx", {"nginx.conf", "caddyfile"}},
      {"apache", {"httpd.conf", "apache2.conf", ".htaccess"}},
      {"bash", {".bashrc",   ".bash_profile", ".bash_logout",  ".zshrc",     ".zshenv",
                ".zprofile", ".zlogin",       ".profile",      "bashrc",     "zshrc",
                "profile",   ".gitignore",    ".dockerignore", ".npmignore", ".bash_aliases",
                ".zlogout",  ".kshrc",        ".mkshrc",       "pkgbuild",   "apkbuild"}},
      {"vim", {".vimrc", ".gvimrc"}},
      {"properties", {"ssh_config", "sshd_config", "hosts", "fstab", "known_hosts", "authorized_keys"}},
      {"python",
       {"build", "build.bazel", "workspace", "workspace.bazel", "meson.build", "sconstruct", "sconscript",
        "tiltfile"}},
      {"pf", {"pf.conf"}},
      {"perl", {"makefile.pl", "cpanfile"}},
      {"diff", {"commit_editmsg"}},
  });
  return table;
}

// Keys have no leading dot. resolveLanguageAlias reads the same table, which is why it also holds
// names that are rarely extensions, such as "golang", "c#" or "obj-c". A change made for one use
// affects the other.
const LanguageTable& languageExtensionMap() {
  static const LanguageTable table = makeTable({
      {"json",
       {"arb", "json", "jsonc", "json5", "jsonl", "ndjson", "geojson", "webmanifest", "har", "ipynb"}},
      {"javascript", {"js", "mjs", "cjs", "jsx", "node", "javascript"}},
      {"typescript", {"ts", "mts", "cts", "tsx"}},
      {"vue", {"vue"}},
      {"xml", {"html",         "htm",    "xhtml",  "xml",    "svg",     "plist", "xib",  "storyboard",
               "entitlements", "csproj", "fsproj", "vbproj", "vcxproj", "xaml",  "xsl",  "xslt",
               "rss",          "atom",   "pom",    "jsp",    "xsd",     "wsdl",  "resx", "props",
               "targets",      "nuspec", "ui",     "qrc",    "kml",     "gpx"}},
      {"css", {"css"}},
      {"scss", {"scss", "sass"}},
      {"less", {"less"}},
      {"stylus", {"styl", "stylus"}},
      {"yaml", {"yaml", "yml"}},
      {"ini", {"toml",    "ini",    "cfg",     "conf",   "cnf",     "env", "xcconfig", "editorconfig",
               "service", "socket", "timer",   "target", "desktop", "tf",  "tfvars",   "hcl",
               "mount",   "path",   "network", "netdev", "inf",     "reg"}},
      {"properties", {"properties", "prop"}},
      {"markdown", {"md", "markdown", "mdown", "mkd", "mdx", "mkdn", "mdwn"}},
      {"asciidoc", {"adoc", "asciidoc", "asc"}},
      {"latex", {"tex", "latex", "sty", "cls", "bib", "ltx", "dtx"}},
      {"plaintext", {"txt", "text", "csv", "tsv", "plain", "nfo"}},
      {"accesslog", {"log"}},
      {"python",
       {"py", "pyw", "pyi", "pyx", "gyp", "bzl", "star", "python", "py3", "python3", "rpy", "wsgi"}},
      {"c", {"c", "h"}},
      {"cpp", {"cpp", "cc", "cxx", "c++", "hpp", "hh", "hxx", "h++", "inl", "ipp", "tpp", "cu", "cuh"}},
      {"arduino", {"ino"}},
      {"csharp", {"cs", "csx", "c#"}},
      {"go", {"go", "golang"}},
      {"rust", {"rs"}},
      {"objectivec", {"m", "mm", "objc", "obj-c"}},
      {"java", {"java", "jav"}},
      {"kotlin", {"kt", "kts"}},
      {"scala", {"scala", "sc", "sbt"}},
      {"groovy", {"groovy", "gvy", "gy", "gsh"}},
      {"gradle", {"gradle"}},
      {"d", {"d", "di"}},
      {"nim", {"nim", "nims", "nimble"}},
      {"verilog", {"v", "sv", "svh", "vh"}},
      {"vhdl", {"vhd", "vhdl"}},
      {"vala", {"vala", "vapi"}},
      {"delphi", {"pas", "dpr", "lpr", "pp"}},
      {"bash", {"sh", "bash", "zsh", "ksh", "bats", "ebuild", "eclass", "zsh-theme"}},
      {"shell", {"console", "shellsession", "sh-session", "terminal"}},
      {"powershell", {"ps1", "psm1", "psd1", "ps", "pwsh"}},
      {"dos", {"bat", "cmd", "batch"}},
      {"ruby", {"rb", "rbw", "rake", "gemspec", "podspec", "ru", "thor", "jbuilder"}},
      {"perl", {"pl", "pm", "pod", "t", "psgi"}},
      {"php", {"php", "php3", "php4", "php5", "php7", "phtml", "phps"}},
      {"lua", {"lua", "rockspec", "luau"}},
      {"awk", {"awk", "gawk", "mawk", "nawk"}},
      {"diff", {"diff", "patch", "rej"}},
      {"sql", {"sql", "ddl", "dml"}},
      {"dockerfile", {"dockerfile", "docker", "containerfile"}},
      {"makefile", {"mk", "mak", "make", "makefile"}},
      {"cmake", {"cmake"}},
      {"haskell", {"hs", "hsc"}},
      {"erlang", {"erl", "hrl"}},
      {"elixir", {"ex", "exs"}},
      {"clojure", {"clj", "cljs", "cljc", "edn"}},
      {"lisp", {"lisp", "lsp", "el"}},
      {"scheme", {"scm", "ss"}},
      {"racket", {"rkt"}},
      {"ocaml", {"ml", "mli"}},
      {"fsharp", {"fs", "fsi", "fsx"}},
      {"r", {"r"}},
      {"julia", {"jl"}},
      {"tcl", {"tcl", "tk"}},
      {"swift", {"swift"}},
      {"dart", {"dart"}},
      {"zig", {"zig"}},
      {"nix", {"nix"}},
      {"protobuf", {"proto"}},
      {"graphql", {"graphql", "gql"}},
      {"fortran", {"f90", "f95", "f03", "f08"}},
      {"x86asm", {"asm", "nasm"}},
      {"coffeescript", {"coffee"}},
      {"glsl", {"glsl", "vert", "frag", "geom", "comp"}},
      {"vim", {"vim"}},
      {"nginx", {"nginxconf"}},
  });
  return table;
}

const std::map<std::string, CodeLanguageInfo, std::less<>>& languageInfoMap() {
  // The lambda runs once, when the static is first initialised, so the map can be filled step by
  // step and still be constant afterwards.
  static const auto table = [] {
    std::map<std::string, CodeLanguageInfo, std::less<>> map;
    // The id is copied, not moved, because it becomes both the map key and the id field. Leaving
    // out the block arguments leaves both delimiters unset, so a language never gets just one of
    // them.
    auto add = [&](std::string id, std::string name, std::optional<std::string> line,
                   std::optional<std::string> blockStart = std::nullopt,
                   std::optional<std::string> blockEnd = std::nullopt) {
      map.emplace(id, CodeLanguageInfo{id, std::move(name), std::move(line), std::move(blockStart),
                                       std::move(blockEnd)});
    };
    const std::optional<std::string> none;
    // With neither a line comment nor block delimiters, hasCommentTokens is false, and the same
    // goes for json, diff and accesslog below. Entries such as xml or css have no line comment
    // either, but their delimiter pair is enough.
    add("plaintext", "Plain Text", none);
    add("python", "Python", "#");
    add("javascript", "JavaScript", "//", "/*", "*/");
    add("typescript", "TypeScript", "//", "/*", "*/");
    add("json", "JSON", none);
    add("yaml", "YAML", "#");
    add("xml", "HTML / XML", none, "<!--", "-->");
    add("css", "CSS", none, "/*", "*/");
    add("scss", "SCSS", "//", "/*", "*/");
    add("less", "Less", "//", "/*", "*/");
    add("vue", "Vue", none, "<!--", "-->");
    add("markdown", "Markdown", none, "<!--", "-->");
    add("bash", "Shell / Bash", "#");
    add("shell", "Shell Session", "#");
    add("powershell", "PowerShell", "#", "<#", "#>");
    // The trailing blank belongs to the token: REM is a word and would otherwise run into the text
    // behind it.
    add("dos", "Batch (.bat)", "REM ");
    add("c", "C", "//", "/*", "*/");
    add("cpp", "C++", "//", "/*", "*/");
    add("csharp", "C#", "//", "/*", "*/");
    add("go", "Go", "//", "/*", "*/");
    add("rust", "Rust", "//", "/*", "*/");
    add("java", "Java", "//", "/*", "*/");
    add("kotlin", "Kotlin", "//", "/*", "*/");
    add("objectivec", "Objective-C", "//", "/*", "*/");
    add("ini", "INI / TOML", "#");
    add("diff", "Diff / Patch", none);
    add("properties", "Properties", "#");
    add("dockerfile", "Dockerfile", "#");
    add("makefile", "Makefile", "#");
    add("cmake", "CMake", "#", "#[[", "]]");
    add("ruby", "Ruby", "#", "=begin", "=end");
    add("perl", "Perl", "#");
    add("php", "PHP", "//", "/*", "*/");
    add("lua", "Lua", "--", "--[[", "]]");
    add("awk", "AWK", "#");
    add("sql", "SQL", "--", "/*", "*/");
    add("swift", "Swift", "//", "/*", "*/");
    add("dart", "Dart", "//", "/*", "*/");
    add("scala", "Scala", "//", "/*", "*/");
    add("groovy", "Groovy", "//", "/*", "*/");
    add("gradle", "Gradle", "//", "/*", "*/");
    add("arduino", "Arduino", "//", "/*", "*/");
    add("apache", "Apache Config", "#");
    add("accesslog", "Access Log", none);
    add("latex", "LaTeX", "%");
    add("asciidoc", "AsciiDoc", "//", "////", "////");
    add("d", "D", "//", "/*", "*/");
    add("nim", "Nim", "#", "#[", "]#");
    add("verilog", "Verilog", "//", "/*", "*/");
    add("vhdl", "VHDL", "--");
    add("vala", "Vala", "//", "/*", "*/");
    add("delphi", "Delphi", "//", "{", "}");
    add("haskell", "Haskell", "--", "{-", "-}");
    add("fsharp", "F#", "//", "(*", "*)");
    add("ocaml", "OCaml", none, "(*", "*)");
    add("x86asm", "x86 Assembly", ";");
    add("graphql", "GraphQL", "#");
    add("protobuf", "Protocol Buffers", "//", "/*", "*/");
    // The tables above never yield the ids from here on; they send "toml" to ini and "html" to
    // xml, for example. These entries apply when an id comes from elsewhere, such as an extension
    // that is itself a supported id.
    add("jsx", "JSX", "//", "/*", "*/");
    add("tsx", "TSX", "//", "/*", "*/");
    add("toml", "TOML", "#");
    add("html", "HTML", none, "<!--", "-->");
    add("objectivecpp", "Objective-C++", "//", "/*", "*/");
    return map;
  }();
  return table;
}

// The first rule that fits returns. In the name and extension tables an id that isSupported
// rejects does not count, and the search goes on. The prefix, shebang and first-line rules return
// their id without asking, so a caller can receive an id it has no grammar for.
std::string detectLanguageId(std::string_view path, std::string_view text,
                             const LanguageSupportCheck& isSupported) {
  // Backslashes are separators; the base name is the last non-empty segment.
  std::string normalized(path);
  for (auto& c : normalized) {
    if (c == '\\') c = '/';
  }
  // Stays the whole path if the loop below finds no segment, as with an empty path or "/".
  std::string_view base = normalized;
  {
    // Remembers the last segment that is not empty, so trailing slashes do no harm: "src/app//"
    // gives "app". The views point into the normalized string, which must not change from here on.
    std::string_view rest = normalized;
    std::string_view last;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      auto segment = rest.substr(0, slash);
      if (!segment.empty()) last = segment;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!last.empty()) base = last;
  }
  const std::string name = lowerCase(base);

  // Well-known file names.
  if (const auto* id = lookup(languageFileNameMap(), name); id && isSupported(*id)) return *id;

  // Prefixes and suffixes of well-known names.
  if (name.starts_with("dockerfile.") || name.starts_with("containerfile.")) return "dockerfile";
  // Without the prefix rules "Makefile.am" would be judged by its extension "am".
  if (name.starts_with("makefile.")) return "makefile";
  // Covers both ways of naming variants, ".env.local" and "prod.env".
  if (name.starts_with(".env.") || name.ends_with(".env")) return "ini";

  // SSH-style client configuration.
  if (name == "config" &&
      (normalized.find("/.ssh/") != std::string::npos || normalized.find("/.trel/") != std::string::npos)) {
    // The slash in front of the folder name keeps a folder such as "my.ssh" from matching. The
    // folder is compared with its case as written, unlike the file name.
    return "properties";
  }

  // The extension: a "." that is neither the first nor the last character.
  if (name.size() > 2 && name.find('.', 1) < name.size() - 1) {
    // The check above looks at the first dot after the start, but the extension begins after the
    // last one: "archive.tar.gz" gives "gz". ".bashrc" has its only dot at the start and so has no
    // extension.
    const std::string_view extension = std::string_view(name).substr(name.rfind('.') + 1);
    if (const auto* id = lookup(languageExtensionMap(), extension); id && isSupported(*id)) return *id;
    // Second chance, with the extension itself as the id: if "ini" is not supported, "a.toml"
    // still becomes "toml" where that is.
    if (isSupported(extension)) return std::string(extension);
  }

  // Nothing to look at.
  if (text.empty()) return "plaintext";

  // A shebang.
  const std::string_view firstLine = trimmed(text.substr(0, text.find('\n')));
  if (firstLine.starts_with("#!")) {
    // The lower-cased line is a temporary that is gone after this statement. The id stays valid
    // because shebangLanguage returns views of its own literals, never of the line.
    const auto id = shebangLanguage(lowerCase(firstLine));
    if (!id.empty()) return std::string(id);
  }

  // Markup and patches by their first line.
  if (firstLine.starts_with("<?xml") || lowerCase(firstLine.substr(0, 14)) == "<!doctype html") return "xml";
  if (firstLine.starts_with("<?php")) return "php";
  // The "a/" is needed: a first line of just "---", common in YAML and front matter, must not
  // count as a patch.
  if (firstLine.starts_with("diff --git ") || firstLine.starts_with("--- a/")) return "diff";

  return "plaintext";
}

// The order is the reverse of the extension rule in detectLanguageId: the name itself is tried
// first, the table second. " TOML " becomes "toml" if that is supported and "ini" if not. The
// table's id is returned without asking isSupported.
std::string resolveLanguageAlias(std::string_view name, const LanguageSupportCheck& isSupported) {
  const std::string key = lowerCase(trimmed(name));
  if (key.empty()) return "plaintext";
  if (isSupported(key)) return key;
  if (const auto* id = lookup(languageExtensionMap(), key)) return *id;
  return "plaintext";
}

std::vector<CodeLanguageInfo> buildLanguageList(
    const std::vector<std::string>& registryIds,
    const std::function<CodeLanguageInfo(std::string_view id)>& infoOf) {
  std::vector<CodeLanguageInfo> list;
  list.push_back(infoOf("plaintext"));
  // Starting with "plaintext" keeps a registry that lists it too from adding it twice. The views
  // refer to the strings in registryIds, which outlive the set.
  std::set<std::string_view> seen{"plaintext"};
  for (const auto& id : registryIds) {
    if (seen.insert(id).second) list.push_back(infoOf(id));
  }
  // Sorting starts after the first element so that "plaintext" stays on top; the list always has
  // that element, so begin() + 1 is valid. Names that compare equal keep the order of the
  // registry. Lower case matters for the result: "Apache Config" comes before "AWK", where
  // comparing the raw bytes would swap them.
  std::stable_sort(list.begin() + 1, list.end(), [](const CodeLanguageInfo& a, const CodeLanguageInfo& b) {
    return lowerCase(a.displayName) < lowerCase(b.displayName);
  });
  return list;
}

std::string formatLanguageDisplayName(std::string_view id) {
  std::string result;
  std::string_view rest = id;
  bool first = true;
  while (true) {
    // Without a further dash this is npos, and substr then takes all that is left, so the last
    // part needs no case of its own.
    const auto dash = rest.find('-');
    std::string part(rest.substr(0, dash));
    // An empty part, from an empty id or a doubled dash, also lands here, which keeps part[0]
    // below from touching an empty string.
    if (part.size() < 3) {
      for (auto& c : part) c = asciiUpper(c);
    } else {
      part[0] = asciiUpper(part[0]);
    }
    if (!first) result += ' ';
    result += part;
    first = false;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return result;
}

}  // namespace ternova
