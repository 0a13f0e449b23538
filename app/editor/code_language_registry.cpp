/*
 * Ties language ids to KSyntaxHighlighting grammars, builds the colour presets, and writes
 * highlighted snippets at a text cursor. Lookups by id go through one index, built on first use
 * from the table of definition rows and the shared repository, so an id counts as supported only
 * when the library really has its grammar. The presets are likewise built once and then stay at
 * fixed addresses, which lets other objects keep pointers to them. A snippet passes from alias to
 * id to grammar, is highlighted line by line into pieces that point at preset styles, and is then
 * inserted piece by piece.
 */
#include "editor/code_language_registry.h"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QTextCursor>
#include <algorithm>
#include <array>
#include <unordered_map>

#include "editor/code_highlighter.h"

namespace ternova {
namespace {

namespace ksh = KSyntaxHighlighting;

// Our language ids and the KSyntaxHighlighting definitions they stand for:
// first the ids the file tables use, then one id for each further definition.
// "plaintext" has none; so do "nginx", "vim", "pf" and "stylus", which stay
// unsupported.
constexpr LanguageDefinitionRow kDefinitionRows[] = {
    {"accesslog", "Log File (simplified)"},
    {"apache", "Apache Configuration"},
    {"arduino", "C++"},
    {"asciidoc", "AsciiDoc"},
    {"awk", "AWK"},
    {"bash", "Bash"},
    {"c", "C"},
    {"cmake", "CMake"},
    {"cpp", "C++"},
    {"csharp", "C#"},
    {"css", "CSS"},
    {"d", "D"},
    {"delphi", "Pascal"},
    {"diff", "Diff"},
    {"dockerfile", "Dockerfile"},
    {"dos", "MS-DOS Batch"},
    {"go", "Go"},
    {"gradle", "Groovy"},
    {"groovy", "Groovy"},
    {"ini", "INI Files"},
    {"java", "Java"},
    {"javascript", "JavaScript"},
    {"json", "JSON"},
    {"kotlin", "Kotlin"},
    {"latex", "LaTeX"},
    {"less", "LESSCSS"},
    {"lua", "Lua"},
    {"makefile", "Makefile"},
    {"markdown", "Markdown"},
    {"nim", "Nim"},
    {"objectivec", "Objective-C"},
    {"perl", "Perl"},
    {"php", "PHP (HTML)"},
    {"powershell", "PowerShell"},
    {"properties", "Java Properties"},
    {"python", "Python"},
    {"ruby", "Ruby"},
    {"rust", "Rust"},
    {"scala", "Scala"},
    {"scss", "SCSS"},
    {"shell", "Bash"},
    {"typescript", "TypeScript"},
    {"vala", "Vala"},
    {"verilog", "Verilog"},
    {"vhdl", "VHDL"},
    {"vue", "HTML"},
    {"html", "HTML"},
    {"xml", "XML"},
    {"yaml", "YAML"},
    {"haskell", "Haskell"},
    {"erlang", "Erlang"},
    {"elixir", "Elixir"},
    {"clojure", "Clojure"},
    {"lisp", "Common Lisp"},
    {"scheme", "Scheme"},
    {"racket", "Racket"},
    {"ocaml", "Objective Caml"},
    {"fsharp", "FSharp"},
    {"r", "R Script"},
    {"julia", "Julia"},
    {"matlab", "Matlab"},
    {"octave", "Octave"},
    {"mathematica", "Mathematica"},
    {"tcl", "Tcl/Tk"},
    {"sql", "SQL"},
    {"pgsql", "SQL (PostgreSQL)"},
    {"swift", "Swift"},
    {"dart", "Dart"},
    {"zig", "Zig"},
    {"nix", "Nix"},
    {"protobuf", "Protobuf"},
    {"graphql", "GraphQL"},
    {"fortran", "Fortran (Free Format)"},
    {"x86asm", "Intel x86 (NASM)"},
    {"jsx", "JavaScript React (JSX)"},
    {"tsx", "TypeScript React (TSX)"},
    {"toml", "TOML"},
    {"coffeescript", "CoffeeScript"},
    {"objectivecpp", "Objective-C++"},
    {"glsl", "GLSL"},
    {"g-code", "G-Code"},
    {"openscad", "OpenSCAD"},
    {"ply", "PLY"},
    {"pov-ray", "POV-Ray"},
    {"renderman-rib", "RenderMan RIB"},
    {"stl", "STL"},
    {"vrml", "VRML"},
    {"wavefront-obj", "Wavefront OBJ"},
    {"asm6502", "Asm6502"},
    {"avr-assembler", "AVR Assembler"},
    {"common-intermediate-language-cil", "Common Intermediate Language (CIL)"},
    {"gnu-assembler", "GNU Assembler"},
    {"intel-x86-fasm", "Intel x86 (FASM)"},
    {"mips-assembler", "MIPS Assembler"},
    {"motorola-68k-vasm-devpac", "Motorola 68k (VASM/Devpac)"},
    {"motorola-dsp56k", "Motorola DSP56k"},
    {"picasm", "PicAsm"},
    {"desktop", ".desktop"},
    {"adblock-plus", "Adblock Plus"},
    {"cabal", "Cabal"},
    {"cisco", "Cisco"},
    {"doxyfile", "Doxyfile"},
    {"fstab", "fstab"},
    {"git-ignore", "Git Ignore"},
    {"gitolite", "Gitolite"},
    {"kconfig", "Kconfig"},
    {"kdesrc-buildrc", "kdesrc-buildrc"},
    {"mergetag-text", "mergetag text"},
    {"nagios", "Nagios"},
    {"qdoc-configuration", "QDoc Configuration"},
    {"systemd-unit", "systemd unit"},
    {"varnish-configuration-language", "Varnish Configuration Language"},
    {"varnish-test-case-language", "Varnish Test Case language"},
    {"wine-config", "WINE Config"},
    {"x-org-configuration", "x.org Configuration"},
    {"4gl", "4GL"},
    {"4gl-per", "4GL-PER"},
    {"ldif", "LDIF"},
    {"progress", "progress"},
    {"sql-mysql", "SQL (MySQL)"},
    {"sql-oracle", "SQL (Oracle)"},
    {"ahdl", "AHDL"},
    {"spice", "Spice"},
    {"systemc", "SystemC"},
    {"systemverilog", "SystemVerilog"},
    {"vera", "Vera"},
    {"apparmor-security-profile", "AppArmor Security Profile"},
    {"asn-1", "ASN.1"},
    {"asp", "ASP"},
    {"bibtex", "BibTeX"},
    {"cartocss-mml", "CartoCSS MML"},
    {"cartocss-mss", "CartoCSS MSS"},
    {"cleancss", "CleanCSS"},
    {"coldfusion", "ColdFusion"},
    {"context", "ConTeXt"},
    {"cucumber-gherkin-feature", "Cucumber Gherkin feature"},
    {"django-html-template", "Django HTML Template"},
    {"doxygen", "Doxygen"},
    {"doxygenlua", "DoxygenLua"},
    {"dtd", "DTD"},
    {"fluent", "Fluent"},
    {"ftl", "FTL"},
    {"glosstex", "GlossTex"},
    {"gnu-gettext", "GNU Gettext"},
    {"haml", "Haml"},
    {"hamlet", "Hamlet"},
    {"javadoc", "Javadoc"},
    {"jira", "Jira"},
    {"jsp", "JSP"},
    {"mab-db", "MAB-DB"},
    {"mako", "Mako"},
    {"mapcss", "MapCSS"},
    {"mediawiki", "MediaWiki"},
    {"metapost-metafont", "Metapost/Metafont"},
    {"mustache-handlebars-html", "Mustache/Handlebars (HTML)"},
    {"org-mode", "Org Mode"},
    {"pango", "Pango"},
    {"postscript", "PostScript"},
    {"postscript-printer-description", "PostScript Printer Description"},
    {"pug", "Pug"},
    {"r-documentation", "R documentation"},
    {"r-markdown", "R Markdown"},
    {"relax-ng", "RELAX NG"},
    {"relaxng-compact", "RelaxNG-Compact"},
    {"restructuredtext", "reStructuredText"},
    {"rich-text-format", "Rich Text Format"},
    {"roff", "Roff"},
    {"ruby-rails-rhtml", "Ruby/Rails/RHTML"},
    {"sass", "SASS"},
    {"sgml", "SGML"},
    {"sisu", "SiSU"},
    {"texinfo", "Texinfo"},
    {"textile", "Textile"},
    {"troff-mandoc", "Troff Mandoc"},
    {"tt2", "TT2"},
    {"txt2tags", "txt2tags"},
    {"vcard-vcalendar-icalendar", "vCard, vCalendar, iCalendar"},
    {"wesnoth-markup-language", "Wesnoth Markup Language"},
    {"xml-debug", "XML (Debug)"},
    {"xslt", "xslt"},
    {"xul", "XUL"},
    {"yang", "YANG"},
    {"abc", "ABC"},
    {"changelog", "ChangeLog"},
    {"csv", "CSV"},
    {"csv-pipe", "CSV (pipe)"},
    {"csv-semicolon", "CSV (semicolon)"},
    {"csv-whitespace", "CSV (whitespace)"},
    {"cue-sheet", "CUE Sheet"},
    {"debian-changelog", "Debian Changelog"},
    {"debian-control", "Debian Control"},
    {"earthfile", "Earthfile"},
    {"email", "Email"},
    {"gdb", "GDB"},
    {"gdb-backtrace", "GDB Backtrace"},
    {"gdb-init", "GDB Init"},
    {"git-rebase", "Git Rebase"},
    {"hunspell-affix-file", "Hunspell Affix File"},
    {"hunspell-dictionary-file", "Hunspell Dictionary File"},
    {"hunspell-thesaurus-file", "Hunspell Thesaurus File"},
    {"hunspell-thesaurus-index-file", "Hunspell Thesaurus Index File"},
    {"innosetup", "InnoSetup"},
    {"intel-hex", "Intel HEX"},
    {"jam", "Jam"},
    {"lilypond", "LilyPond"},
    {"log-file-advanced", "Log File (advanced)"},
    {"logcat", "Logcat"},
    {"m3u", "M3U"},
    {"meson", "Meson"},
    {"mib", "MIB"},
    {"music-publisher", "Music Publisher"},
    {"ninja", "Ninja"},
    {"overpass-ql", "Overpass QL"},
    {"pgn", "PGN"},
    {"qmake", "QMake"},
    {"rpm-spec", "RPM Spec"},
    {"selinux-file-contexts", "SELinux File Contexts"},
    {"snort-suricata", "Snort/Suricata"},
    {"subrip-subtitles", "SubRip Subtitles"},
    {"tiger", "Tiger"},
    {"todo-txt", "Todo.txt"},
    {"tsv", "TSV"},
    {"valgrind-suppression", "Valgrind Suppression"},
    {"wayland-trace", "Wayland Trace"},
    {"yara", "YARA"},
    {"ansys", "Ansys"},
    {"b-method", "B-Method"},
    {"dot", "dot"},
    {"fastq", "FASTQ"},
    {"gap", "GAP"},
    {"gdl", "GDL"},
    {"gnuplot", "Gnuplot"},
    {"magma", "Magma"},
    {"maxima", "Maxima"},
    {"metamath", "Metamath"},
    {"replicode", "Replicode"},
    {"scilab", "scilab"},
    {"stan", "Stan"},
    {"stata", "Stata"},
    {"ti-basic", "TI Basic"},
    {"yacas", "yacas"},
    {"4dos-batchtomemory", "4DOS BatchToMemory"},
    {"ample", "AMPLE"},
    {"autohotkey", "AutoHotKey"},
    {"brightscript", "BrightScript"},
    {"clist", "CLIST"},
    {"cubescript", "CubeScript"},
    {"euphoria", "Euphoria"},
    {"ferite", "ferite"},
    {"fish", "Fish"},
    {"gnu-linker-script", "GNU Linker Script"},
    {"godot", "Godot"},
    {"j", "J"},
    {"jcl", "JCL"},
    {"k", "k"},
    {"lsl", "LSL"},
    {"mason", "Mason"},
    {"mel", "MEL"},
    {"nsis", "NSIS"},
    {"pig", "Pig"},
    {"pike", "Pike"},
    {"praat", "Praat"},
    {"puppet", "Puppet"},
    {"q", "q"},
    {"qml", "QML"},
    {"quake-script", "Quake Script"},
    {"raku", "Raku"},
    {"rexx", "REXX"},
    {"sed", "sed"},
    {"sieve", "Sieve"},
    {"taskjuggler", "TaskJuggler"},
    {"tcsh", "Tcsh"},
    {"unrealscript", "UnrealScript"},
    {"velocity", "Velocity"},
    {"xonotic-script", "Xonotic Script"},
    {"zsh", "Zsh"},
    {"abap", "ABAP"},
    {"actionscript-2-0", "ActionScript 2.0"},
    {"ada", "Ada"},
    {"agda", "Agda"},
    {"ans-forth94", "ANS-Forth94"},
    {"ansi-c89", "ANSI C89"},
    {"ats", "ATS"},
    {"bitbake", "Bitbake"},
    {"boo", "Boo"},
    {"cg", "Cg"},
    {"cgis", "CGiS"},
    {"clipper", "Clipper"},
    {"cobol", "COBOL"},
    {"component-pascal", "Component-Pascal"},
    {"crack", "Crack"},
    {"crystal", "Crystal"},
    {"curry", "Curry"},
    {"e-language", "E Language"},
    {"eiffel", "Eiffel"},
    {"elm", "Elm"},
    {"flatbuffers", "FlatBuffers"},
    {"fortran-fixed-format", "Fortran (Fixed Format)"},
    {"freebasic", "FreeBASIC"},
    {"gnu-m4", "GNU M4"},
    {"haxe", "Haxe"},
    {"idl", "IDL"},
    {"idris", "Idris"},
    {"ilerpg", "ILERPG"},
    {"inform", "Inform"},
    {"iso-cpp", "ISO C++"},
    {"kbasic", "KBasic"},
    {"kdev-pg-qt-grammar", "KDev-PG[-Qt] Grammar"},
    {"lex-flex", "Lex/Flex"},
    {"literate-curry", "Literate Curry"},
    {"literate-haskell", "Literate Haskell"},
    {"llvm", "LLVM"},
    {"logtalk", "Logtalk"},
    {"lpc", "LPC"},
    {"modelica", "Modelica"},
    {"modula-2", "Modula-2"},
    {"modula-2-iso-only", "Modula-2 (ISO only)"},
    {"modula-2-pim-only", "Modula-2 (PIM only)"},
    {"modula-2-r10-only", "Modula-2 (R10 only)"},
    {"modula-3", "Modula-3"},
    {"monobasic", "MonoBasic"},
    {"nemerle", "Nemerle"},
    {"nesc", "nesC"},
    {"noweb", "noweb"},
    {"objective-caml-ocamllex", "Objective Caml Ocamllex"},
    {"objective-caml-ocamlyacc", "Objective Caml Ocamlyacc"},
    {"oors", "OORS"},
    {"opal", "OPAL"},
    {"opencl", "OpenCL"},
    {"pl-i", "PL/I"},
    {"pony", "Pony"},
    {"prolog", "Prolog"},
    {"pure", "Pure"},
    {"purebasic", "PureBasic"},
    {"purescript", "PureScript"},
    {"rapidq", "RapidQ"},
    {"renpy", "RenPy"},
    {"retro", "RETRO"},
    {"rsi-idl", "RSI IDL"},
    {"sather", "Sather"},
    {"selinux-cil-policy", "SELinux CIL Policy"},
    {"selinux-policy", "SELinux Policy"},
    {"smali", "Smali"},
    {"sml", "SML"},
    {"solidity", "Solidity"},
    {"tads-3", "TADS 3"},
    {"terraform", "Terraform"},
    {"varnish-module-spec-file", "Varnish module spec file"},
    {"xharbour", "xHarbour"},
    {"yacc-bison", "Yacc/Bison"},
    {"zonnon", "Zonnon"},
};

// `ids` keeps the order of the table for listing, while `byId` serves lookups. The keys of `byId`
// are views of the table's own ids, which live as long as the program. They must not view the
// strings in `ids`, since those can move while the vector grows.
struct DefinitionIndex {
  std::vector<std::string> ids;
  std::unordered_map<std::string_view, ksh::Definition> byId;
};

// Built on the first call and unchanged afterwards, so references and iterators into it stay
// valid. The builder may use `repository()` but nothing that comes back here, because entering a
// static's initialisation again from inside it is undefined. As the repository is completed during
// this build, it is also destroyed after the index.
const DefinitionIndex& definitionIndex() {
  static const DefinitionIndex index = [] {
    DefinitionIndex result;
    auto& repository = CodeLanguageRegistry::repository();
    for (const auto& row : kDefinitionRows) {
      // The size is passed along because a string view does not promise a terminating zero.
      auto definition = repository.definitionForName(
          QString::fromUtf8(row.definitionName.data(), static_cast<int>(row.definitionName.size())));
      // A row whose grammar the library does not know is dropped from both members, so the id is
      // neither listed nor found later.
      if (!definition.isValid()) continue;
      result.ids.emplace_back(row.id);
      // Several ids may share one definition: "arduino" and "cpp" both map to "C++" and each gets
      // its own entry. A repeated id would keep its first definition here but be listed twice in
      // `ids`.
      result.byId.emplace(row.id, definition);
    }
    return result;
  }();
  return index;
}

// Wraps `isSupported` as a callback, so that the detection and alias rules can test an id without
// knowing the index. The lambda captures nothing and may be kept for any length of time.
LanguageSupportCheck supportCheck() {
  return [](std::string_view id) { return CodeLanguageRegistry::isSupported(id); };
}

// Turns the library's empty string for "no such marker" into an absent value. A present one is
// converted to UTF-8.
std::optional<std::string> nonEmpty(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

// `fromRgba` keeps the alpha byte, whereas constructing a QColor straight from a QRgb ignores it.
// The presets depend on this: 0x22264F78 has alpha 0x22, or 34 of 255, and shows as a tint of
// about 13 percent; without its alpha it would be a solid block.
QColor argb(QRgb value) {
  return QColor::fromRgba(value);
}

// Sets the colour alone. The other fields stay unset, so a merge leaves the weight, slant and
// background of the format underneath as they were.
CodeHighlightStyle colour(QRgb value) {
  return CodeHighlightStyle{.color = argb(value)};
}

CodeHighlightStyle italicColour(QRgb value) {
  return CodeHighlightStyle{.color = argb(value), .italic = true};
}

CodeHighlightStyle boldColour(QRgb value) {
  return CodeHighlightStyle{.color = argb(value), .bold = true};
}

// Gives one style to several classes. A class that is already in the map is overwritten, so when
// calls overlap the last one decides, the reverse of the first-wins rule in `stylesOfKshTheme`.
void setAll(CodeHighlightStyles& styles, std::initializer_list<std::string_view> classes,
            const CodeHighlightStyle& style) {
  for (auto name : classes) styles.insert_or_assign(std::string(name), style);
}

// The editor's own theme, after Visual Studio Code's dark default.
CodeHighlightStyles ternovaDarkStyles() {
  // This root style has no background, which is why `themes()` can use the map as it is, without
  // `stripRootBackground`.
  CodeHighlightStyles s;
  s["root"] = colour(0xFFD4D4D4);
  setAll(s, {"keyword", "literal", "symbol", "name"}, colour(0xFF569CD6));
  s["link"] = CodeHighlightStyle{.color = argb(0xFF569CD6), .underline = true};
  // "title.class" needs an entry of its own here: without one, `styleFor` would shorten it to
  // "title" and give classes the yellow of functions (0xFFDCDCAA) instead of this green.
  setAll(s, {"built_in", "type", "class", "title.class"}, colour(0xFF4EC9B0));
  s["number"] = colour(0xFFB5CEA8);
  setAll(s, {"string", "meta-string"}, colour(0xFFCE9178));
  setAll(s, {"regexp", "template-tag"}, colour(0xFFD16969));
  s["subst"] = colour(0xFFDCDCDC);
  setAll(s, {"function", "title", "title.function"}, colour(0xFFDCDCAA));
  setAll(s, {"params", "variable", "template-variable", "attr", "attribute", "property"}, colour(0xFF9CDCFE));
  setAll(s, {"comment", "quote"}, italicColour(0xFF6A9955));
  s["doctag"] = colour(0xFF608B4E);
  setAll(s, {"meta", "meta-keyword"}, colour(0xFFC586C0));
  // Beyond the classes above, in the same palette.
  s["operator"] = colour(0xFFD4D4D4);
  setAll(s, {"char.escape", "selector-attr", "selector-pseudo", "bullet"}, colour(0xFFD7BA7D));
  setAll(s, {"tag", "selector-tag"}, colour(0xFF569CD6));
  setAll(s, {"selector-id", "selector-class"}, colour(0xFFD7BA7D));
  s["section"] = boldColour(0xFF569CD6);
  // No colour is set here or for "strong", so such text keeps the colour it already has and
  // changes only in slant or weight.
  s["emphasis"] = CodeHighlightStyle{.italic = true};
  s["strong"] = CodeHighlightStyle{.bold = true};
  s["addition"] = CodeHighlightStyle{.color = argb(0xFFB5CEA8), .background = argb(0xFF1E3A22)};
  s["deletion"] = CodeHighlightStyle{.color = argb(0xFFCE9178), .background = argb(0xFF4B1818)};
  s["error"] = CodeHighlightStyle{.color = argb(0xFFF44747), .underline = true};
  return s;
}

// Visual Studio 2015's dark palette.
CodeHighlightStyles vsDarkStyles() {
  CodeHighlightStyles s;
  // The background given here is removed again when `themes()` passes the map through
  // `stripRootBackground`; the editor's own background comes from the first chrome value instead.
  s["root"] = CodeHighlightStyle{.color = argb(0xFFDCDCDC), .background = argb(0xFF1E1E1E)};
  setAll(s, {"keyword", "literal", "symbol", "name"}, colour(0xFF569CD6));
  s["link"] = CodeHighlightStyle{.color = argb(0xFF569CD6), .underline = true};
  setAll(s, {"built_in", "type"}, colour(0xFF4EC9B0));
  setAll(s, {"number", "class"}, colour(0xFFB8D7A3));
  setAll(s, {"string", "meta-string"}, colour(0xFFD69D85));
  setAll(s, {"regexp", "template-tag"}, colour(0xFF9A5334));
  // "title.function" has no entry in this palette, so it is shortened to "title" and drawn in this
  // same grey.
  setAll(s, {"subst", "function", "title", "params", "operator"}, colour(0xFFDCDCDC));
  setAll(s, {"comment", "quote"}, italicColour(0xFF57A64A));
  s["doctag"] = colour(0xFF608B4E);
  setAll(s, {"meta", "meta-keyword", "tag"}, colour(0xFF9B9B9B));
  setAll(s, {"variable", "template-variable"}, colour(0xFFBD63C5));
  setAll(s, {"attr", "attribute"}, colour(0xFF9CDCFE));
  s["section"] = colour(0xFFFFD700);
  setAll(s,
         {"bullet", "selector-tag", "selector-id", "selector-class", "selector-attr", "selector-pseudo",
          "char.escape"},
         colour(0xFFD7BA7D));
  s["emphasis"] = CodeHighlightStyle{.italic = true};
  s["strong"] = CodeHighlightStyle{.bold = true};
  // Only the background is set for added and deleted text, so the letters keep the colour of the
  // surrounding text.
  s["addition"] = CodeHighlightStyle{.background = argb(0xFF144212)};
  s["deletion"] = CodeHighlightStyle{.background = argb(0xFF660000)};
  s["error"] = CodeHighlightStyle{.color = argb(0xFFF44747), .underline = true};
  return s;
}

// Tokyo Night's dark palette.
CodeHighlightStyles tokyoNightStyles() {
  CodeHighlightStyles s;
  // Classes without an entry below, such as "property" or "template-tag", end up with this colour
  // through the fallback in `styleFor`. It differs from the preset's foreground, 0xFFC0CAF5, which
  // is a separate value in `themes()`.
  s["root"] = CodeHighlightStyle{.color = argb(0xFF9AA5CE), .background = argb(0xFF1A1B26)};
  setAll(s, {"comment", "meta", "quote"}, italicColour(0xFF565F89));
  s["doctag"] = colour(0xFF565F89);
  setAll(
      s,
      {"tag", "variable", "template-variable", "regexp", "link", "selector-id", "selector-class", "deletion"},
      colour(0xFFF7768E));
  setAll(s, {"number", "built_in", "literal", "type", "params"}, colour(0xFFFF9E64));
  s["attribute"] = colour(0xFFBB9AF7);
  s["attr"] = colour(0xFF73DACA);
  setAll(s, {"string", "symbol", "bullet", "addition", "meta-string"}, colour(0xFF9ECE6A));
  setAll(s, {"title", "title.function", "section"}, colour(0xFF7AA2F7));
  setAll(s, {"title.class", "class"}, colour(0xFF2AC3DE));
  setAll(s, {"keyword", "selector-tag"}, colour(0xFFBB9AF7));
  s["operator"] = colour(0xFF89DDFF);
  s["char.escape"] = colour(0xFF7DCFFF);
  s["subst"] = colour(0xFFC0CAF5);
  s["emphasis"] = CodeHighlightStyle{.italic = true};
  s["strong"] = CodeHighlightStyle{.bold = true};
  s["error"] = CodeHighlightStyle{.color = argb(0xFFDB4B4B), .underline = true};
  return s;
}

// Visual Studio's light palette.
CodeHighlightStyles vsLightStyles() {
  CodeHighlightStyles s;
  s["root"] = CodeHighlightStyle{.color = argb(0xFF000000), .background = argb(0xFFFFFFFF)};
  setAll(s, {"comment", "quote", "variable"}, colour(0xFF008000));
  setAll(s, {"keyword", "selector-tag", "built_in", "name", "tag"}, colour(0xFF0000FF));
  setAll(s,
         {"string", "title", "section", "attribute", "literal", "template-tag", "template-variable", "type",
          "addition", "meta-string"},
         colour(0xFFA31515));
  setAll(s, {"deletion", "selector-attr", "selector-pseudo", "meta"}, colour(0xFF2B91AF));
  s["doctag"] = colour(0xFF808080);
  s["attr"] = colour(0xFFFF0000);
  setAll(s, {"symbol", "bullet", "link"}, colour(0xFF00B0E8));
  s["number"] = colour(0xFF098658);
  // Overrides the fallback for functions only: "title.function" is brown, while another name under
  // "title", such as "title.class", still falls back to the red of "title".
  s["title.function"] = colour(0xFF795E26);
  s["char.escape"] = colour(0xFFEE0000);
  s["operator"] = colour(0xFF000000);
  s["emphasis"] = CodeHighlightStyle{.italic = true};
  s["strong"] = CodeHighlightStyle{.bold = true};
  s["error"] = CodeHighlightStyle{.color = argb(0xFFCD3131), .underline = true};
  return s;
}

// The classes of a KSyntaxHighlighting theme, by the one fixed table from its
// text styles; where several styles share a class, the first listed wins.
CodeHighlightStyles stylesOfKshTheme(const QString& themeName) {
  // A theme that the library does not have gives an empty map without even a root entry.
  // `styleFor` then returns null for every class, and snippets in that preset are inserted as
  // plain text.
  CodeHighlightStyles styles;
  const auto theme = CodeLanguageRegistry::repository().theme(themeName);
  if (!theme.isValid()) return styles;
  // Reads one text style of the theme and sets only those fields for which the theme has something
  // to say.
  auto styleOf = [&](ksh::Theme::TextStyle textStyle) {
    CodeHighlightStyle style;
    // The library reports an unset colour as 0. Opaque black is 0xFF000000, so a theme that really
    // asks for black is not mistaken for one that asks for nothing.
    if (const QRgb c = theme.textColor(textStyle); c != 0) style.color = argb(c);
    if (const QRgb b = theme.backgroundColor(textStyle); b != 0) style.background = argb(b);
    // The flags are set only when true. Storing false would make the style actively switch off
    // bold, italic or underline in the base format it is merged into.
    if (theme.isBold(textStyle)) style.bold = true;
    if (theme.isItalic(textStyle)) style.italic = true;
    if (theme.isUnderline(textStyle)) style.underline = true;
    return style;
  };
  // Root must come from the Normal style explicitly, as Normal is not in the list below. It serves
  // every class that the table does not reach.
  styles["root"] = styleOf(ksh::Theme::Normal);
  // Primary styles first so that, e.g., "string" comes from String, not Char.
  static constexpr ksh::Theme::TextStyle kOrder[] = {
      ksh::Theme::Keyword,       ksh::Theme::Function,       ksh::Theme::Variable,
      ksh::Theme::Operator,      ksh::Theme::BuiltIn,        ksh::Theme::Preprocessor,
      ksh::Theme::Attribute,     ksh::Theme::String,         ksh::Theme::SpecialChar,
      ksh::Theme::SpecialString, ksh::Theme::DataType,       ksh::Theme::DecVal,
      ksh::Theme::Constant,      ksh::Theme::Comment,        ksh::Theme::Documentation,
      ksh::Theme::Error,         ksh::Theme::ControlFlow,    ksh::Theme::Extension,
      ksh::Theme::Char,          ksh::Theme::VerbatimString, ksh::Theme::Import,
      ksh::Theme::BaseN,         ksh::Theme::Float,          ksh::Theme::Annotation,
      ksh::Theme::CommentVar,    ksh::Theme::RegionMarker,   ksh::Theme::Information,
      ksh::Theme::Warning,       ksh::Theme::Alert,
  };
  for (auto textStyle : kOrder) {
    const auto name = highlightClassOfStyle(textStyle);
    // `try_emplace` leaves an existing entry alone, which is what makes the order of the list
    // matter. With `insert_or_assign` the last style sharing a class would win instead. Styles
    // with no class are passed over, so no entry with an empty name arises.
    if (!name.empty()) styles.try_emplace(std::string(name), styleOf(textStyle));
  }
  return styles;
}

// The chrome colours are matched by position alone, in the order in which the fields are filled
// below, so a change of order has to be made in every call too. More than eleven values do not
// compile, but fewer do: the missing ones become 0, which is fully transparent.
CodeEditorThemePreset makePreset(std::string id, std::string name, bool isLight, std::array<QRgb, 11> chrome,
                                 CodeHighlightStyles styles) {
  return CodeEditorThemePreset{
      .id = std::move(id),
      .name = std::move(name),
      .isLight = isLight,
      .background = argb(chrome[0]),
      .gutterBackground = argb(chrome[1]),
      .divider = argb(chrome[2]),
      .foreground = argb(chrome[3]),
      .lineNumber = argb(chrome[4]),
      .activeLineNumber = argb(chrome[5]),
      .cursor = argb(chrome[6]),
      .currentLine = argb(chrome[7]),
      .selection = argb(chrome[8]),
      .matchHighlight = argb(chrome[9]),
      .foldIndicator = argb(chrome[10]),
      .highlightStyles = std::move(styles),
  };
}

// Collects the formatted pieces of one line for a snippet.
class SnippetHighlighter : public ksh::AbstractHighlighter {
 public:
  // A coloured stretch of one line, with offset and length counted in UTF-16 units from the start
  // of that line. `style` points into the preset's style map, so a piece is valid only while the
  // preset lives and its map is unchanged.
  struct Piece {
    int offset;
    int length;
    const CodeHighlightStyle* style;
  };

  // Keeps a reference to the preset, not a copy, so the preset must outlive the highlighter and
  // all pieces it has collected.
  explicit SnippetHighlighter(const CodeEditorThemePreset& preset) : preset_(preset) {}

  // Runs the grammar over one line and appends its pieces to `pieces`. The base class calls
  // `applyFormat` from within `highlightLine`, and the member pointer is how that callback reaches
  // the caller's vector. The returned state must be passed in with the next line, or constructs
  // that span lines, such as block comments, end at the line break.
  ksh::State highlight(QStringView line, const ksh::State& state, std::vector<Piece>& pieces) {
    pieces_ = &pieces;
    auto next = highlightLine(line, state);
    // The vector belongs to the caller and may be gone later, so the pointer is valid only during
    // the call; `applyFormat` ignores anything that arrives while it is null.
    pieces_ = nullptr;
    return next;
  }

 protected:
  // Keeps only stretches that have both a class and a style. Plain text is not recorded at all: it
  // remains as a gap between pieces, and `highlightSnippet` fills the gaps with the base format.
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    if (length <= 0 || pieces_ == nullptr) return;
    const auto name = highlightClassOf(format);
    if (name.empty()) return;
    if (const auto* style = preset_.styleFor(name)) pieces_->push_back({offset, length, style});
  }

 private:
  const CodeEditorThemePreset& preset_;
  std::vector<Piece>* pieces_ = nullptr;
};

}  // namespace

// The span views the constant table, so it never expires. It shows all rows, including those whose
// grammar the library lacks; `supportedIds` gives the filtered list.
std::span<const LanguageDefinitionRow> CodeLanguageRegistry::definitionRows() {
  return kDefinitionRows;
}

// Finds the closest style by cutting the class name at its last dot until something matches.
// "title.class.inherited" is tried as it stands, then as "title.class", then as "title", and at
// last "root" is used. The result points into the map and is null only when there is no root entry
// either.
const CodeHighlightStyle* CodeEditorThemePreset::styleFor(std::string_view className) const {
  std::string_view name = className;
  // An empty name skips the loop and goes straight to the root style.
  while (!name.empty()) {
    if (auto it = highlightStyles.find(name); it != highlightStyles.end()) return &it->second;
    const auto dot = name.rfind('.');
    // Without a dot there is no shorter name to try. Going on to `substr` with `npos` would return
    // the same name and loop for ever.
    if (dot == std::string_view::npos) break;
    name = name.substr(0, dot);
  }
  if (auto it = highlightStyles.find("root"); it != highlightStyles.end()) return &it->second;
  return nullptr;
}

// Works on a copy, so the map passed in is unchanged. It is needed because `styleFor` hands out
// the root style for classes without an entry: a background there would be painted as a box behind
// each such piece, over the editor's own background.
CodeHighlightStyles stripRootBackground(const CodeHighlightStyles& styles) {
  CodeHighlightStyles copy = styles;
  if (auto it = copy.find("root"); it != copy.end()) {
    // The style is built anew from colour, bold and italic, so every other field of the root style
    // is left unset, not just the background.
    it->second =
        CodeHighlightStyle{.color = it->second.color, .bold = it->second.bold, .italic = it->second.italic};
  }
  return copy;
}

// The detection rules get the support test along with the path and the text, so they can ask
// whether a candidate id has a grammar here.
std::string CodeLanguageRegistry::detectLanguage(std::string_view path, std::string_view text) {
  return detectLanguageId(path, text, supportCheck());
}

// Looks in the hand-written table first, then builds an entry from the grammar, and answers with
// the "plaintext" entry for ids that neither knows. A table entry therefore takes precedence over
// the comment markers of the grammar.
CodeLanguageInfo CodeLanguageRegistry::infoFor(std::string_view id) {
  const auto& table = languageInfoMap();
  if (auto it = table.find(id); it != table.end()) return it->second;
  const auto& byId = definitionIndex().byId;
  if (auto it = byId.find(id); it != byId.end()) {
    const auto& definition = it->second;
    // Reading the markers makes the library load this grammar in full, a cost paid here for one
    // language only.
    const auto block = definition.multiLineCommentMarker();
    CodeLanguageInfo info{std::string(id), formatLanguageDisplayName(id),
                          nonEmpty(definition.singleLineCommentMarker()), std::nullopt, std::nullopt};
    // Block comments need both ends. A grammar that names just one of them is treated as having no
    // block comment, so start and end are either both set or both absent.
    if (!block.first.isEmpty() && !block.second.isEmpty()) {
      info.blockCommentStart = block.first.toStdString();
      info.blockCommentEnd = block.second.toStdString();
    }
    return info;
  }
  // Relies on the table having a "plaintext" entry: the iterator is dereferenced without a test,
  // so that entry must never be removed.
  return table.find("plaintext")->second;
}

// The list is made once and then shared. "plaintext" is not among the ids passed in, because it
// has no row in the definition table.
const std::vector<CodeLanguageInfo>& CodeLanguageRegistry::allLanguages() {
  // Comment markers are left to `infoFor`: reading them loads every grammar.
  static const std::vector<CodeLanguageInfo> list =
      buildLanguageList(supportedIds(), [](std::string_view id) {
        // Follows the same order as `infoFor`, but an id found only among the grammars gets just
        // its display name.
        const auto& table = languageInfoMap();
        if (auto it = table.find(id); it != table.end()) return it->second;
        return CodeLanguageInfo{std::string(id), formatLanguageDisplayName(id), std::nullopt, std::nullopt,
                                std::nullopt};
      });
  return list;
}

// "plaintext" counts as supported although it has no grammar, and testing it first means that
// asking about it does not build the index. A true result is thus no promise that `definitionFor`
// returns a valid definition.
bool CodeLanguageRegistry::isSupported(std::string_view id) {
  return id == "plaintext" || definitionIndex().byId.contains(id);
}

// Uses the same support test as `detectLanguage`, so aliases and detected files are judged by the
// same set of ids.
std::string CodeLanguageRegistry::resolveAlias(std::string_view name) {
  return resolveLanguageAlias(name, supportCheck());
}

// The vector is filled once and never changes, which is why `themeById` can return references and
// `buildHighlightTheme` can store a pointer. The order matters as well: the first preset is the
// one used for unknown ids.
const std::vector<CodeEditorThemePreset>& CodeLanguageRegistry::themes() {
  static const std::vector<CodeEditorThemePreset> list = [] {
    std::vector<CodeEditorThemePreset> presets;
    presets.push_back(makePreset("ternova-dark", "Ternova Dark+", false,
                                 {0xFF0D111C, 0xFF101524, 0xFF252D42, 0xFFD4D4D4, 0xFF5C6782, 0xFF00D2FF,
                                  0xFF00D2FF, 0x22264F78, 0x66264F78, 0x66E2B93D, 0xFF6C7A99},
                                 ternovaDarkStyles()));
    presets.push_back(makePreset("vs-dark-plus", "VS Code Dark+", false,
                                 {0xFF1E1E1E, 0xFF1E1E1E, 0xFF2D2D30, 0xFFDCDCDC, 0xFF858585, 0xFFC6C6C6,
                                  0xFFAEAFAD, 0x28FFFFFF, 0x66264F78, 0x66EA5C00, 0xFF858585},
                                 stripRootBackground(vsDarkStyles())));
    // For the presets based on a library theme, only the text styles depend on the library. If the
    // theme is missing, the chrome colours given here still apply.
    presets.push_back(makePreset("atom-one-dark", "Atom One Dark", false,
                                 {0xFF282C34, 0xFF242830, 0xFF3E4451, 0xFFABB2BF, 0xFF5C6370, 0xFFABB2BF,
                                  0xFF528BFF, 0x283E4451, 0x663E4451, 0x66D19A66, 0xFF5C6370},
                                 stripRootBackground(stylesOfKshTheme(QStringLiteral("Atom One Dark")))));
    presets.push_back(makePreset("github-dark", "GitHub Dark", false,
                                 {0xFF0D1117, 0xFF0D1117, 0xFF21262D, 0xFFC9D1D9, 0xFF6E7681, 0xFFC9D1D9,
                                  0xFF58A6FF, 0x26388BFD, 0x66388BFD, 0x66D29922, 0xFF6E7681},
                                 stripRootBackground(stylesOfKshTheme(QStringLiteral("GitHub Dark")))));
    presets.push_back(makePreset("tokyo-night", "Tokyo Night", false,
                                 {0xFF1A1B26, 0xFF16161E, 0xFF292E42, 0xFFC0CAF5, 0xFF565F89, 0xFF7AA2F7,
                                  0xFFC0CAF5, 0x33292E42, 0x6633467C, 0x66E0AF68, 0xFF565F89},
                                 stripRootBackground(tokyoNightStyles())));
    presets.push_back(makePreset("monokai", "Monokai Sublime", false,
                                 {0xFF23241F, 0xFF1E1F1C, 0xFF3E3D32, 0xFFF8F8F2, 0xFF75715E, 0xFFF8F8F2,
                                  0xFFF8F8F0, 0x2A49483E, 0x6649483E, 0x66E6DB74, 0xFF75715E},
                                 stripRootBackground(stylesOfKshTheme(QStringLiteral("Monokai")))));
    presets.push_back(makePreset("nord", "Nord", false,
                                 {0xFF2E3440, 0xFF292E39, 0xFF3B4252, 0xFFD8DEE9, 0xFF616E88, 0xFF88C0D0,
                                  0xFF88C0D0, 0x333B4252, 0x66434C5E, 0x66EBCB8B, 0xFF616E88},
                                 stripRootBackground(stylesOfKshTheme(QStringLiteral("Nord")))));
    // The only preset marked as light. Its current-line tint is black at alpha 0x14, 20 of 255,
    // which darkens the white background slightly, where "vs-dark-plus" lightens a dark one with
    // translucent white.
    presets.push_back(makePreset("vs-light", "VS Light+", true,
                                 {0xFFFFFFFF, 0xFFF3F3F3, 0xFFE0E0E0, 0xFF1E1E1E, 0xFF6E7681, 0xFF0B216F,
                                  0xFF000000, 0x14000000, 0x66ADD6FF, 0x66F8C555, 0xFF6E7681},
                                 stripRootBackground(vsLightStyles())));
    return presets;
  }();
  return list;
}

// Never fails: an unknown or empty id gives the first preset, "ternova-dark". This needs the list
// to have at least one entry. The reference stays valid until the program ends.
const CodeEditorThemePreset& CodeLanguageRegistry::themeById(std::string_view id) {
  const auto& presets = themes();
  auto it = std::find_if(presets.begin(), presets.end(), [&](const auto& preset) { return preset.id == id; });
  return it == presets.end() ? presets.front() : *it;
}

// One repository for the whole class, created on first use. Creating one makes the library read
// its index of grammars and themes, so it should not be done per lookup, and definitions handed
// out from here keep belonging to a living repository.
ksh::Repository& CodeLanguageRegistry::repository() {
  static ksh::Repository repository;
  return repository;
}

// Gives the library's name for an id, or an empty string for "plaintext" and unknown ids. The name
// is plain data, so it can be used to look the grammar up again in another repository. It does not
// lead back to one id: "bash" and "shell" both give "Bash".
QString CodeLanguageRegistry::definitionName(std::string_view id) {
  const auto& byId = definitionIndex().byId;
  auto it = byId.find(id);
  return it == byId.end() ? QString() : it->second.name();
}

// Unknown ids and "plaintext" give a default-made definition, so callers have to test `isValid()`
// before using it. Otherwise the result is a cheap handle to shared grammar data.
ksh::Definition CodeLanguageRegistry::definitionFor(std::string_view id) {
  const auto& byId = definitionIndex().byId;
  auto it = byId.find(id);
  return it == byId.end() ? ksh::Definition() : it->second;
}

// In the order of the table, without "plaintext" and without rows whose grammar the library lacks.
const std::vector<std::string>& CodeLanguageRegistry::supportedIds() {
  return definitionIndex().ids;
}

// Returns nothing when there is no grammar to run. A wrong theme id is not treated as a failure:
// `themeById` replaces it with the default preset.
std::optional<CodeHighlightTheme> CodeLanguageRegistry::buildHighlightTheme(std::string_view languageId,
                                                                            std::string_view themeId) {
  // The lookup below would reject "plaintext" too; returning here avoids building the index for
  // it.
  if (languageId == "plaintext") return std::nullopt;
  auto definition = definitionFor(languageId);
  if (!definition.isValid()) return std::nullopt;
  return CodeHighlightTheme{
      .languageId = std::string(languageId),
      .definition = std::move(definition),
      .preset = &themeById(themeId),
  };
}

// Works in two passes: first the grammar runs over all lines, then the text is inserted. The
// inserted text is the same on every path and only the formats differ. Nothing touches the cursor
// until it is known whether there is any colour to show.
void CodeLanguageRegistry::highlightSnippet(QTextCursor& cursor, const QTextCharFormat& base,
                                            const QString& code, std::string_view languageName,
                                            const CodeEditorThemePreset& preset) {
  const std::string id = resolveAlias(languageName);
  const auto definition = definitionFor(id);
  // Code above the length limit is inserted plain, which bounds the time the grammar can take, as
  // it runs right here in the caller's thread.
  if (id == "plaintext" || !definition.isValid() || code.size() > kMaxSnippetLength) {
    cursor.insertText(code, base);
    return;
  }

  // `text` is a view into `code`, so lines are split without copying, but they must not outlive
  // this call.
  struct Line {
    QStringView text;
    std::vector<SnippetHighlighter::Piece> pieces;
  };
  std::vector<Line> lines;
  SnippetHighlighter highlighter(preset);
  highlighter.setDefinition(definition);
  // Starts as the state at the top of a file and is carried from line to line, so a block comment
  // opened on one line still colours the next.
  ksh::State state;
  bool styled = false;
  const QStringView all(code);
  qsizetype start = 0;
  // Splits at line feeds and always yields at least one line. For "a\nb", the first round finds
  // the break at 1, takes "a" and moves `start` to 2; the second finds none, takes the rest and
  // stops. "a\n" gives "a" and an empty line, which is how the final break survives when the lines
  // are joined again.
  while (true) {
    const auto end = all.indexOf(QLatin1Char('\n'), start);
    Line line{all.mid(start, end < 0 ? -1 : end - start), {}};
    state = highlighter.highlight(line.text, state, line.pieces);
    styled = styled || !line.pieces.empty();
    lines.push_back(std::move(line));
    // The test comes after the line has been stored, so that the last line, which has no break
    // behind it, is kept.
    if (end < 0) break;
    start = end + 1;
  }
  // When no line got a piece, one insertion of the whole text gives the same result as many small
  // ones.
  if (!styled) {
    cursor.insertText(code, base);
    return;
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    // The pieces are copied because `line` is const and they need sorting. The sort is stable, so
    // of two pieces with the same offset the one the grammar reported first is placed first.
    auto pieces = line.pieces;
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // `at` is the first position of the line not inserted yet. It only moves forward, so no
    // character is inserted twice or left out, even if pieces overlap or run past the end of the
    // line.
    int at = 0;
    for (const auto& piece : pieces) {
      // Cuts each piece to what is still free. On a line of 10 characters with pieces 0 to 4 and 2
      // to 7, the first goes in whole and the second only from 4 to 7; the rest, 7 to 10, follows
      // below in the base format. A piece from 1 to 3 would end up with `to` 3 below `from` 4 and
      // be skipped.
      const int from = std::max(piece.offset, at);
      const int to = std::min<int>(piece.offset + piece.length, static_cast<int>(line.text.size()));
      if (to <= from) continue;
      // Text between two pieces had no style of its own and takes the base format.
      if (from > at) cursor.insertText(line.text.mid(at, from - at).toString(), base);
      QTextCharFormat format = base;
      // Merging changes only the properties that the style sets, so the base format's other
      // properties, such as the font, carry over to coloured text.
      format.merge(textFormatOf(*piece.style));
      cursor.insertText(line.text.mid(from, to - from).toString(), format);
      at = to;
    }
    if (at < line.text.size()) cursor.insertText(line.text.mid(at).toString(), base);
    // The line breaks were dropped when splitting and are put back between lines only, so two
    // lines get one break. QTextCursor turns a line feed into a new text block.
    if (i + 1 < lines.size()) cursor.insertText(QStringLiteral("\n"), base);
  }
}

// Gives nothing for a language without comment markers. Otherwise single fields may still be
// absent, for instance the block markers of a language that has only line comments, so callers
// must test the one they want to use.
std::optional<CodeCommentTokens> CodeLanguageRegistry::commentFormatter(const CodeLanguageInfo& info) {
  if (!info.hasCommentTokens()) return std::nullopt;
  return CodeCommentTokens{info.lineComment, info.blockCommentStart, info.blockCommentEnd};
}

}  // namespace ternova
