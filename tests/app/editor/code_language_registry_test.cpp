/*
 * Checks the tables that lead from a file or language id to a grammar, the colour presets, and the
 * colours that reach a document when the two are combined. Language lookups give an id and a
 * definition, presets give a style for a class name, and CodeHighlighter or highlightSnippet joins
 * them. The two leave their result in different places: the highlighter in the block layouts, the
 * snippet call in the text's own character formats, so the tests read them differently. The
 * highlighter's colours arrive through the event loop, so a test waits before it reads them, while
 * snippets can be read at once.
 */
#include "editor/code_language_registry.h"

#include <gtest/gtest.h>

#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/Theme>
#include <QDir>
#include <QImage>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <set>

#include "app/qt_test_util.h"
#include "editor/code_highlighter.h"

namespace ternova {
namespace {

namespace ksh = KSyntaxHighlighting;
using testing_util::waitUntil;

// The format the highlighter gave the character at `position` of a block.
QTextCharFormat formatAt(const QTextBlock& block, int position) {
  // These ranges belong to the layout and lie over the document's own character formats, so
  // block.charFormat() or a text fragment would not show them.
  for (const auto& range : block.layout()->formats()) {
    if (position >= range.start && position < range.start + range.length) return range.format;
  }
  // A character outside the ranges gets an empty format. It has no foreground property, so
  // foregroundAt turns it into 0.
  return {};
}

// 0 stands for "no foreground set". It cannot be mistaken for a colour, as the ones expected here
// are opaque: even black would be 0xFF000000.
QRgb foregroundAt(const QTextBlock& block, int position) {
  const auto format = formatAt(block, position);
  return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color().rgba() : 0;
}

TEST(CodeLanguageRegistryTest, EveryDefinitionRowNamesADefinition) {
  // Holds views, not copies, and is read again after the loop, so the text of the row ids has to
  // outlive the loop.
  std::set<std::string_view> ids;
  for (const auto& row : CodeLanguageRegistry::definitionRows()) {
    // insert() reports false in second when the id is already there, which catches two rows with
    // the same id.
    EXPECT_TRUE(ids.insert(row.id).second) << "twice: " << row.id;
    // The length is passed along, so the name needs no terminating zero.
    const auto name =
        QString::fromUtf8(row.definitionName.data(), static_cast<int>(row.definitionName.size()));
    // The repository answers an unknown name with an invalid definition rather than an error, so a
    // misspelt name in a row shows up here.
    EXPECT_TRUE(CodeLanguageRegistry::repository().definitionForName(name).isValid()) << row.definitionName;
    EXPECT_TRUE(CodeLanguageRegistry::isSupported(row.id)) << row.id;
    EXPECT_EQ(CodeLanguageRegistry::definitionName(row.id), name);
    // Ids are spelt without ASCII capitals. Input in another case has to be lowered before it can
    // match, as "b.ZIG" giving "zig" shows in the detection test.
    for (char c : row.id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.id;
  }
  EXPECT_EQ(CodeLanguageRegistry::supportedIds().size(), ids.size());
  // An id need not resemble its definition's name, and the name does not lead back to one id:
  // "arduino" shares the C++ grammar, "gradle" uses Groovy and "vue" uses HTML.
  EXPECT_EQ(CodeLanguageRegistry::definitionName("ini"), "INI Files");
  EXPECT_EQ(CodeLanguageRegistry::definitionName("gradle"), "Groovy");
  EXPECT_EQ(CodeLanguageRegistry::definitionName("arduino"), "C++");
  EXPECT_EQ(CodeLanguageRegistry::definitionName("shell"), "Bash");
  EXPECT_EQ(CodeLanguageRegistry::definitionName("vue"), "HTML");

  // Every id the detection tables give has a definition or is one of the few
  // left without.
  const std::set<std::string_view> withoutGrammar{"nginx", "vim", "pf", "stylus"};
  // Adding a row for one of these ids makes this fail, so the list above has to shrink along with
  // it.
  for (const auto& id : withoutGrammar) EXPECT_FALSE(CodeLanguageRegistry::isSupported(id)) << id;
  // Plain text counts as supported yet has no valid definition. A true isSupported() is therefore
  // no promise that definitionFor() gives something to highlight with.
  EXPECT_TRUE(CodeLanguageRegistry::isSupported("plaintext"));
  EXPECT_FALSE(CodeLanguageRegistry::definitionFor("plaintext").isValid());
  // Accepts plaintext, an id collected from the rows above, or a listed exception. A new id in a
  // detection table thus needs a row or an entry in withoutGrammar.
  auto check = [&](const std::string& id, const std::string& where) {
    EXPECT_TRUE(id == "plaintext" || ids.contains(id) || withoutGrammar.contains(id))
        << id << " in " << where;
  };
  // In the file name and extension maps the id is the value and the key serves for the failure
  // message; in the info map below, the key itself is the id.
  for (const auto& [key, id] : languageFileNameMap()) check(id, key);
  for (const auto& [key, id] : languageExtensionMap()) check(id, key);
  for (const auto& [id, info] : languageInfoMap()) check(id, "info");
}

TEST(CodeLanguageRegistryTest, DetectsWithTheGrammarsItHas) {
  EXPECT_EQ(CodeLanguageRegistry::detectLanguage("/x/a.py", ""), "python");
  // The extension is matched whatever its case.
  EXPECT_EQ(CodeLanguageRegistry::detectLanguage("/x/b.ZIG", ""), "zig");
  // Neither "nginx" nor "vim" has a grammar, so detection does not return them: nginx.conf comes
  // out as ini, and .vimrc, with no hint in its content, as plaintext.
  EXPECT_EQ(CodeLanguageRegistry::detectLanguage("/etc/nginx/nginx.conf", ""), "ini");
  EXPECT_EQ(CodeLanguageRegistry::detectLanguage("/x/.vimrc", "set nu"), "plaintext");
  // With no extension to go by, the first line of the content decides. The interpreter is the
  // argument of env, not env itself.
  EXPECT_EQ(CodeLanguageRegistry::detectLanguage("/x/run", "#!/usr/bin/env bash\n"), "bash");
  // Blanks around the name and its case are ignored before the alias is looked up. A name that
  // already is an id comes back unchanged, and an empty one becomes plaintext.
  EXPECT_EQ(CodeLanguageRegistry::resolveAlias(" YML "), "yaml");
  EXPECT_EQ(CodeLanguageRegistry::resolveAlias("haskell"), "haskell");
  EXPECT_EQ(CodeLanguageRegistry::resolveAlias(""), "plaintext");
}

TEST(CodeLanguageRegistryTest, InfoForKnownAndUnknownIds) {
  EXPECT_EQ(CodeLanguageRegistry::infoFor("python").displayName, "Python");
  EXPECT_EQ(CodeLanguageRegistry::infoFor("python").lineComment, "#");
  // An unknown id gives the complete plain text entry, its id included, so a caller can tell the
  // fallback by comparing ids.
  const auto unknown = CodeLanguageRegistry::infoFor("no-such-language");
  EXPECT_EQ(unknown.id, "plaintext");
  EXPECT_EQ(unknown.displayName, "Plain Text");
  // An id with a grammar but no row of its own: the formatted id and the
  // grammar's comment markers.
  const auto zig = CodeLanguageRegistry::infoFor("zig");
  EXPECT_EQ(zig.displayName, "Zig");
  EXPECT_EQ(zig.lineComment, "//");
  const auto sql = CodeLanguageRegistry::infoFor("sql-mysql");
  EXPECT_EQ(sql.displayName, "Sql Mysql");
  EXPECT_EQ(sql.lineComment, "--");
  EXPECT_EQ(sql.blockCommentStart, "/*");
  EXPECT_EQ(sql.blockCommentEnd, "*/");

  // A language without comment markers gives no formatter, so callers have to test the result
  // before using it.
  EXPECT_FALSE(CodeLanguageRegistry::commentFormatter(CodeLanguageRegistry::infoFor("plaintext")));
  EXPECT_FALSE(CodeLanguageRegistry::commentFormatter(CodeLanguageRegistry::infoFor("json")));
  // CSS has block comments but no line comment. A complete pair of block markers is enough for a
  // formatter, and lineComment then stays unset.
  const auto css = CodeLanguageRegistry::commentFormatter(CodeLanguageRegistry::infoFor("css"));
  ASSERT_TRUE(css);
  EXPECT_FALSE(css->lineComment);
  EXPECT_EQ(css->blockCommentStart, "/*");
  EXPECT_EQ(css->blockCommentEnd, "*/");
  // One block delimiter alone is not enough.
  EXPECT_FALSE(CodeLanguageRegistry::commentFormatter(CodeLanguageInfo{"x", "X", {}, "/*", {}}));
}

TEST(CodeLanguageRegistryTest, AllLanguagesStartWithPlainTextAndAreSortedByName) {
  const auto& list = CodeLanguageRegistry::allLanguages();
  // Stops the test on a short list, since front() below needs at least one entry.
  ASSERT_GT(list.size(), 100u);
  EXPECT_EQ(list.front().id, "plaintext");
  std::set<std::string> ids;
  for (const auto& info : list) EXPECT_TRUE(ids.insert(info.id).second) << info.id;
  // The order ignores case, so both names are lowered before they are compared. The cast to
  // unsigned char is needed because std::tolower is undefined for negative char values.
  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Entry 0 is plain text, pinned to the front outside the sorting, so the first pair compared is
  // entries 1 and 2. Equal names may follow each other.
  for (std::size_t i = 2; i < list.size(); ++i) {
    EXPECT_LE(lower(list[i - 1].displayName), lower(list[i].displayName)) << i;
  }
  EXPECT_TRUE(ids.contains("cpp"));
  EXPECT_TRUE(ids.contains("gradle"));
  EXPECT_FALSE(ids.contains("nginx"));
  // Built once.
  EXPECT_EQ(&CodeLanguageRegistry::allLanguages(), &list);
}

TEST(CodeEditorThemeTest, PresetsInOrderWithTheirChrome) {
  const auto& presets = CodeLanguageRegistry::themes();
  std::vector<std::string> ids;
  std::vector<std::string> names;
  for (const auto& preset : presets) {
    ids.push_back(preset.id);
    names.push_back(preset.name);
    // Holds in both directions: vs-light must be marked light, and the other presets must not be.
    EXPECT_EQ(preset.isLight, preset.id == "vs-light") << preset.id;
    EXPECT_TRUE(preset.highlightStyles.contains("root")) << preset.id;
    EXPECT_TRUE(preset.highlightStyles.contains("keyword")) << preset.id;
    EXPECT_TRUE(preset.highlightStyles.contains("string")) << preset.id;
    EXPECT_TRUE(preset.highlightStyles.contains("comment")) << preset.id;
    // The editor's background comes from the preset's own background colour. A background on root
    // would be a second source for it, so presets carry none there.
    EXPECT_FALSE(preset.highlightStyles.at("root").background) << preset.id;
  }
  // The order matters beyond display: the first preset is the fallback of themeById, and the
  // checks below pick presets by position.
  EXPECT_EQ(ids, (std::vector<std::string>{"ternova-dark", "vs-dark-plus", "atom-one-dark", "github-dark",
                                           "tokyo-night", "monokai", "nord", "vs-light"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Ternova Dark+", "VS Code Dark+", "Atom One Dark", "GitHub Dark",
                                             "Tokyo Night", "Monokai Sublime", "Nord", "VS Light+"}));

  const auto& first = presets.front();
  // The values read 0xAARRGGBB. The surfaces and text colours are opaque, while the overlays let
  // what lies under them show: 0x22 is 34 of 255, about 13 %, for the current line, and 0x66 is
  // 102 of 255, or 40 %, for the selection and matches.
  const std::vector<QRgb> chrome{
      first.background.rgba(),     first.gutterBackground.rgba(), first.divider.rgba(),
      first.foreground.rgba(),     first.lineNumber.rgba(),       first.activeLineNumber.rgba(),
      first.cursor.rgba(),         first.currentLine.rgba(),      first.selection.rgba(),
      first.matchHighlight.rgba(), first.foldIndicator.rgba()};
  EXPECT_EQ(chrome, (std::vector<QRgb>{0xFF0D111C, 0xFF101524, 0xFF252D42, 0xFFD4D4D4, 0xFF5C6782, 0xFF00D2FF,
                                       0xFF00D2FF, 0x22264F78, 0x66264F78, 0x66E2B93D, 0xFF6C7A99}));
  const auto& light = presets.back();
  EXPECT_EQ(light.currentLine.rgba(), 0x14000000u);
  EXPECT_EQ(light.selection.rgba(), 0x66ADD6FFu);
  // Position 4 is tokyo-night in the order checked above.
  EXPECT_EQ(presets[4].selection.rgba(), 0x6633467Cu);

  // Compares addresses: an unknown id gives the first preset itself, not a copy of it.
  EXPECT_EQ(&CodeLanguageRegistry::themeById("no-such-theme"), &first);
  EXPECT_EQ(CodeLanguageRegistry::themeById("nord").name, "Nord");
  EXPECT_EQ(CodeLanguageRegistry::themeById("").name, "Ternova Dark+");
}

TEST(CodeEditorThemeTest, FirstPresetHasItsOwnClassTable) {
  const auto& preset = CodeLanguageRegistry::themeById("ternova-dark");
  struct Case {
    const char* className;
    QRgb color;
  };
  for (const auto& c :
       {Case{"root", 0xFFD4D4D4}, Case{"keyword", 0xFF569CD6}, Case{"name", 0xFF569CD6},
        Case{"link", 0xFF569CD6}, Case{"title.class", 0xFF4EC9B0}, Case{"number", 0xFFB5CEA8},
        Case{"meta-string", 0xFFCE9178}, Case{"template-tag", 0xFFD16969}, Case{"subst", 0xFFDCDCDC},
        Case{"title.function", 0xFFDCDCAA}, Case{"property", 0xFF9CDCFE}, Case{"quote", 0xFF6A9955},
        Case{"doctag", 0xFF608B4E}, Case{"meta-keyword", 0xFFC586C0}}) {
    // styleFor falls back to root when a class is missing, so a non-null style does not prove that
    // the class has an entry; the colour comparison below tells them apart.
    const auto* style = preset.styleFor(c.className);
    ASSERT_NE(style, nullptr) << c.className;
    ASSERT_TRUE(style->color) << c.className;
    EXPECT_EQ(style->color->rgba(), c.color) << c.className;
  }
  EXPECT_EQ(preset.styleFor("link")->underline, true);
  EXPECT_EQ(preset.styleFor("comment")->italic, true);
  // Compares the whole style, so root must carry its colour and nothing else.
  EXPECT_EQ(preset.highlightStyles.at("root"), (CodeHighlightStyle{.color = QColor::fromRgba(0xFFD4D4D4)}));
}

// The lookup drops the part after the last dot until a style is found: "a.b.c" has no entry and
// takes "a.b", while "keyword" has no parent and goes to root. The pointers returned lead into the
// preset's own map, so they are good only as long as the entry stays there.
TEST(CodeEditorThemeTest, MissingClassesFallBackToTheirParentThenRoot) {
  CodeEditorThemePreset preset;
  preset.highlightStyles["root"] = CodeHighlightStyle{.color = QColor(Qt::white)};
  preset.highlightStyles["title"] = CodeHighlightStyle{.color = QColor(Qt::red)};
  preset.highlightStyles["a.b"] = CodeHighlightStyle{.color = QColor(Qt::green)};
  EXPECT_EQ(preset.styleFor("title.function"), &preset.highlightStyles["title"]);
  EXPECT_EQ(preset.styleFor("a.b.c"), &preset.highlightStyles["a.b"]);
  EXPECT_EQ(preset.styleFor("keyword"), &preset.highlightStyles["root"]);
  EXPECT_EQ(preset.styleFor(""), &preset.highlightStyles["root"]);
  preset.highlightStyles.erase("root");
  // Without a root entry there is nothing left to fall back to. The result is null, which callers
  // have to check for.
  EXPECT_EQ(preset.styleFor("keyword"), nullptr);
}

TEST(CodeEditorThemeTest, StripRootBackgroundKeepsOnlyColourWeightAndSlant) {
  CodeHighlightStyles styles;
  styles["root"] = CodeHighlightStyle{.color = QColor(Qt::white),
                                      .background = QColor(Qt::black),
                                      .bold = true,
                                      .italic = false,
                                      .underline = true};
  styles["keyword"] = CodeHighlightStyle{.color = QColor(Qt::blue), .background = QColor(Qt::black)};
  const auto stripped = stripRootBackground(styles);
  // Root loses its background and its underline. The italic flag, explicitly false, is kept as it
  // was set.
  EXPECT_EQ(stripped.at("root"),
            (CodeHighlightStyle{.color = QColor(Qt::white), .bold = true, .italic = false}));
  // Other classes keep their background; the stripping touches root alone.
  EXPECT_EQ(stripped.at("keyword"), styles.at("keyword"));
  // The input stays as it was.
  EXPECT_TRUE(styles.at("root").background);

  // With no root the styles come back equal, which also means that no empty root entry is added.
  CodeHighlightStyles noRoot{{"string", CodeHighlightStyle{.background = QColor(Qt::gray)}}};
  EXPECT_EQ(stripRootBackground(noRoot), noRoot);
}

TEST(CodeEditorThemeTest, PresetsFromTheHighlighterTakeItsThemes) {
  struct Case {
    const char* id;
    const char* themeName;
  };
  for (const auto& c : {Case{"atom-one-dark", "Atom One Dark"}, Case{"github-dark", "GitHub Dark"},
                        Case{"monokai", "Monokai"}, Case{"nord", "Nord"}}) {
    const auto theme = CodeLanguageRegistry::repository().theme(QString::fromUtf8(c.themeName));
    ASSERT_TRUE(theme.isValid()) << c.themeName;
    const auto& preset = CodeLanguageRegistry::themeById(c.id);
    // themeById answers an unknown id with the first preset, so without this check a mistyped id
    // would compare the wrong preset with the theme.
    ASSERT_EQ(preset.id, c.id);
    struct Expected {
      const char* className;
      ksh::Theme::TextStyle style;
    };
    for (const auto& e :
         {Expected{"root", ksh::Theme::Normal}, Expected{"keyword", ksh::Theme::Keyword},
          Expected{"string", ksh::Theme::String}, Expected{"comment", ksh::Theme::Comment},
          Expected{"number", ksh::Theme::DecVal}, Expected{"title.function", ksh::Theme::Function},
          Expected{"type", ksh::Theme::DataType}}) {
      // Looks in the map itself rather than through styleFor, whose fallback to root would hide a
      // missing class.
      ASSERT_TRUE(preset.highlightStyles.contains(e.className)) << c.id << " " << e.className;
      const auto& style = preset.highlightStyles.at(e.className);
      ASSERT_TRUE(style.color) << c.id << " " << e.className;
      EXPECT_EQ(style.color->rgba(), theme.textColor(e.style)) << c.id << " " << e.className;
      // A style may leave italic unset, which counts as upright here.
      EXPECT_EQ(style.italic.value_or(false), theme.isItalic(e.style)) << c.id << " " << e.className;
    }
  }
}

// Several text styles share a class, such as Keyword and ControlFlow, so the class does not lead
// back to the style. Normal and Others give an empty name, meaning that the text gets no format.
TEST(CodeEditorThemeTest, TextStylesMapToClassesByOneTable) {
  struct Case {
    ksh::Theme::TextStyle style;
    const char* className;
  };
  for (const auto& c :
       {Case{ksh::Theme::Keyword, "keyword"}, Case{ksh::Theme::ControlFlow, "keyword"},
        Case{ksh::Theme::Function, "title.function"}, Case{ksh::Theme::SpecialChar, "char.escape"},
        Case{ksh::Theme::Char, "string"}, Case{ksh::Theme::BaseN, "number"},
        Case{ksh::Theme::Documentation, "doctag"}, Case{ksh::Theme::Alert, "comment"},
        Case{ksh::Theme::Normal, ""}, Case{ksh::Theme::Others, ""}}) {
    EXPECT_EQ(highlightClassOfStyle(c.style), c.className) << c.style;
  }
}

TEST(CodeHighlighterTest, ColoursPythonWithTheFirstPreset) {
  QTextDocument document;
  document.setPlainText(QStringLiteral("def f(x):\n    # note\n    return x + 1\n"));
  CodeHighlighter highlighter(&document);
  highlighter.setLanguageAndTheme("python", "ternova-dark");
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  const auto first = document.findBlockByNumber(0);
  EXPECT_EQ(foregroundAt(first, 0), 0xFF569CD6u);  // def
  EXPECT_EQ(foregroundAt(first, 2), 0xFF569CD6u);
  const auto comment = document.findBlockByNumber(1);
  EXPECT_EQ(foregroundAt(comment, 4), 0xFF6A9955u);
  // Column 5 is the blank after the "#", so the comment's style covers the whole comment and not
  // just its marker.
  EXPECT_TRUE(formatAt(comment, 5).fontItalic());
  // The number takes its class colour; plain text gets no format at all.
  const auto last = document.findBlockByNumber(2);
  // Column 15 of "    return x + 1" is the 1. The column 8 checked next is the colon that ends
  // "def f(x):".
  EXPECT_EQ(foregroundAt(last, 15), 0xFFB5CEA8u);
  EXPECT_EQ(foregroundAt(first, 8), 0u);

  // Another preset recolours the same text.
  highlighter.setThemePreset("vs-light");
  // The change of preset is applied by another pass, so reading without waiting could still find
  // the old colours.
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  EXPECT_EQ(foregroundAt(document.findBlockByNumber(0), 0), 0xFF0000FFu);
  highlighter.setLanguageAndTheme("python", "monokai");
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  EXPECT_EQ(foregroundAt(document.findBlockByNumber(0), 0),
            CodeLanguageRegistry::themeById("monokai").styleFor("keyword")->color->rgba());
  // Plain text: nothing.
  highlighter.setLanguage("plaintext");
  // Read without a wait: switching to plain text removes the formats before setLanguage returns.
  EXPECT_TRUE(document.findBlockByNumber(0).layout()->formats().isEmpty());
}

TEST(CodeHighlighterTest, LeavesTextBeyondItsLimitsPlain) {
  const auto theme = CodeLanguageRegistry::buildHighlightTheme("python", "nord");
  ASSERT_TRUE(theme);
  // 2'097'152 is 2 × 1024 × 1024, the size limit the big document below is built to pass.
  EXPECT_EQ(theme->maxTextSize, 2'097'152);
  EXPECT_EQ(theme->maxLineLength, 20'000);
  EXPECT_EQ(theme->preset, &CodeLanguageRegistry::themeById("nord"));
  EXPECT_EQ(theme->definition.name(), "Python");
  // Nothing is built for an id without a definition. This covers plaintext, although isSupported
  // accepts it.
  EXPECT_FALSE(CodeLanguageRegistry::buildHighlightTheme("plaintext", "nord"));
  EXPECT_FALSE(CodeLanguageRegistry::buildHighlightTheme("nginx", "nord"));

  // A line over the line limit stays plain; its neighbours do not.
  QTextDocument document;
  // 4 characters of "def " and 20'000 of "x" make 20'004, just over the line limit. The line opens
  // with a keyword, so it would get a format if it were highlighted.
  const QString longLine = QStringLiteral("def ") + QString(20'000, QLatin1Char('x'));
  document.setPlainText(QStringLiteral("def a(): pass\n") + longLine + QStringLiteral("\ndef b(): pass\n"));
  CodeHighlighter highlighter(&document);
  highlighter.setLanguageAndTheme("python", "ternova-dark");
  ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
  EXPECT_EQ(foregroundAt(document.findBlockByNumber(0), 0), 0xFF569CD6u);
  EXPECT_TRUE(document.findBlockByNumber(1).layout()->formats().isEmpty());
  // Skipping the long line must not stop the pass or upset the lines after it.
  EXPECT_EQ(foregroundAt(document.findBlockByNumber(2), 0), 0xFF569CD6u);

  // A document over the size limit stays plain, and is highlighted again once
  // it shrinks below it.
  QTextDocument big;
  big.documentLayout();  // as under a view: without a layout, edits go unannounced
  QString text = QStringLiteral("def a(): pass\n");
  // The first line with its line break has 14 characters, so the text comes to 2'097'166 and is
  // over the limit by 14.
  text += QString(2'097'152, QLatin1Char('#'));
  big.setPlainText(text);
  CodeHighlighter bigHighlighter(&big);
  bigHighlighter.setLanguageAndTheme("python", "ternova-dark");
  ASSERT_TRUE(waitUntil([&] { return big.findBlockByNumber(0).layout()->formats().isEmpty(); }));
  QTextCursor cursor(big.findBlockByNumber(1));
  cursor.movePosition(QTextCursor::PreviousCharacter);
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  ASSERT_EQ(big.blockCount(), 1);
  EXPECT_TRUE(waitUntil([&] { return foregroundAt(big.findBlockByNumber(0), 0) == 0xFF569CD6u; }));
  // Growing past the limit again clears what was highlighted.
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(QStringLiteral("\n") + QString(2'097'152, QLatin1Char('#')));
  EXPECT_TRUE(waitUntil([&] { return big.findBlockByNumber(0).layout()->formats().isEmpty(); }));
}

TEST(CodeSnippetTest, HighlightsIntoStyledRuns) {
  QTextDocument document;
  QTextCursor cursor(&document);
  QTextCharFormat base;
  // The size and colour are unlike anything in the preset, so the checks can tell what came from
  // the base format and what from a class style.
  base.setFontPointSize(11);
  base.setForeground(QColor(0xFF123456));
  CodeLanguageRegistry::highlightSnippet(cursor, base, QStringLiteral("def f():\n    return 'x'  # done"),
                                         " PY ", CodeLanguageRegistry::themeById("ternova-dark"));
  EXPECT_EQ(document.toPlainText(), QStringLiteral("def f():\n    return 'x'  # done"));
  const auto first = document.firstBlock();
  // Snippet colours are part of the text, so they are found through the block's fragments and not
  // its layout. Fragment positions count from the start of the document, hence the subtraction of
  // the block's position.
  auto fragmentAt = [](const QTextBlock& block, int position) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const auto fragment = it.fragment();
      const int start = fragment.position() - block.position();
      if (position >= start && position < start + fragment.length()) return fragment.charFormat();
    }
    return QTextCharFormat();
  };
  EXPECT_EQ(fragmentAt(first, 0).foreground().color().rgba(), 0xFF569CD6u);
  EXPECT_EQ(fragmentAt(first, 0).fontPointSize(), 11);  // the base style underneath
  // The blank after "def" belongs to no class and keeps the base colour.
  EXPECT_EQ(fragmentAt(first, 3).foreground().color().rgba(), 0xFF123456u);
  const auto second = first.next();
  // In "    return 'x'  # done" column 11 is the opening quote, and column 17 is the blank just
  // after the "#".
  EXPECT_EQ(fragmentAt(second, 11).foreground().color().rgba(), 0xFFCE9178u);
  EXPECT_EQ(fragmentAt(second, 17).foreground().color().rgba(), 0xFF6A9955u);
  EXPECT_TRUE(fragmentAt(second, 17).fontItalic());
}

TEST(CodeSnippetTest, FallsBackToOnePlainRun) {
  QTextCharFormat base;
  base.setForeground(QColor(0xFF123456));
  // Six characters repeated 10'923 times make 65'538. Cutting at 65'537 drops the last line break
  // and leaves the text one character over the limit.
  const QString longCode = QStringLiteral("x = 1\n").repeated(10'923).left(65'537);
  ASSERT_EQ(longCode.size(), 65'537);
  struct Case {
    QString code;
    const char* language;
  };
  // Different ways to end up plain: too long, unknown language, no language, a language without a
  // grammar, and Markdown, which has a grammar but finds nothing to colour in these words.
  for (const auto& c : {Case{longCode, "python"}, Case{QStringLiteral("def f(): pass"), "no-such-language"},
                        Case{QStringLiteral("def f(): pass"), ""}, Case{QStringLiteral("a { b: c }"), "styl"},
                        Case{QStringLiteral("plain words"), "markdown"}}) {
    QTextDocument document;
    QTextCursor cursor(&document);
    CodeLanguageRegistry::highlightSnippet(cursor, base, c.code, c.language,
                                           CodeLanguageRegistry::themes().front());
    // Giving up on colours must not lose text: even the snippet over the limit is inserted whole.
    EXPECT_EQ(document.toPlainText(), c.code) << c.language;
    std::set<QRgb> colours;
    for (auto block = document.firstBlock(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it)
        colours.insert(it.fragment().charFormat().foreground().color().rgba());
    }
    // Exactly one colour across all fragments, the base one. A run left without a foreground would
    // add another value and fail too.
    EXPECT_EQ(colours, std::set<QRgb>{0xFF123456u}) << c.language;
  }
  // Just below the limit it is highlighted.
  QTextDocument document;
  QTextCursor cursor(&document);
  CodeLanguageRegistry::highlightSnippet(cursor, base, longCode.left(65'536), "python",
                                         CodeLanguageRegistry::themes().front());
  // More than one format in "x = 1" means that part of the line was coloured apart from the base.
  EXPECT_GT(document.firstBlock().textFormats().size(), 1);
}

// The same C++ in every preset, for a look at them side by side.
TEST(CodeEditorThemeTest, ScreenshotsOfEveryPreset) {
  const QString code = QStringLiteral(
      "#include <vector>\n"
      "\n"
      "// Sums the even values.\n"
      "template <typename T>\n"
      "T sumEven(const std::vector<T>& values) {\n"
      "  T total{};\n"
      "  for (const auto& v : values) {\n"
      "    if (v % 2 == 0) total += v;  /* even */\n"
      "  }\n"
      "  return total + 0x10 + 3.5;\n"
      "}\n"
      "\n"
      "const char* kName = \"sum\\n\";\n");
  // QImage::save does not create directories, so the target has to exist before the first image is
  // written.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  for (const auto& preset : CodeLanguageRegistry::themes()) {
    QPlainTextEdit editor;
    // Starts from the editor's own palette so that the roles not set here keep their values.
    QPalette palette = editor.palette();
    palette.setColor(QPalette::Base, preset.background);
    palette.setColor(QPalette::Text, preset.foreground);
    palette.setColor(QPalette::Highlight, preset.selection);
    editor.setPalette(palette);
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(12);
    editor.setFont(font);
    editor.setFrameShape(QFrame::NoFrame);
    // Scroll bars would take up the right and bottom edges, where the corner pixel is checked
    // below.
    editor.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor.setPlainText(code);
    // Declared after the editor, so it is destroyed first, while the document it works on still
    // exists.
    CodeHighlighter highlighter(editor.document());
    highlighter.setLanguageAndTheme("cpp", preset.id);
    ASSERT_TRUE(waitUntil([&] { return highlighter.isFinished(); }));
    editor.resize(560, 320);
    // grab() renders the widget into a pixmap without it having to be shown.
    const QImage image = editor.grab().toImage();
    const QString path =
        QStringLiteral(TERNOVA_SCREENSHOT_DIR "/editor_theme_%1.png").arg(QString::fromStdString(preset.id));
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    // Not blank: the background and several text colours show.
    std::set<QRgb> colours;
    int differing = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        colours.insert(pixel);
        if (pixel != preset.background.rgb()) ++differing;
      }
    }
    // Two pixels in from the bottom right corner lies beyond the code, so the plain background
    // must show there.
    EXPECT_EQ(image.pixel(image.width() - 2, image.height() - 2), preset.background.rgb()) << preset.id;
    EXPECT_GT(differing, 500) << preset.id;
    // Smoothed glyph edges blend text colour and background, which gives many more shades than the
    // preset has text colours.
    EXPECT_GT(colours.size(), 20u) << preset.id;
    // The keyword colour of the preset appears somewhere (glyph cores are
    // drawn in it exactly).
    const auto* keyword = preset.styleFor("keyword");
    // Both the pointer and the colour may be missing, so they are checked before the dereference
    // below.
    ASSERT_TRUE(keyword && keyword->color);
    EXPECT_TRUE(colours.contains(keyword->color->rgb())) << preset.id;
  }
}

}  // namespace
}  // namespace ternova
