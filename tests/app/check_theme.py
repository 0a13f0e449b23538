#!/usr/bin/env python3
"""Fails when a colour or a size of the chrome is written out in app/ outside the
theme (app/widgets/theme.*).

Colours, font sizes and spacing of the app's chrome are named once in the theme
and used by name. This check finds colours ("#rrggbb" strings, QColor(r, g, b)
values, also as declarations such as `QColor kX{0x12, 0x34, 0x56}`, rgb()/rgba()
with numbers, white and black by name) and sizes (layout margins and gaps other
than none, point sizes, and paddings, margins, radii and font sizes in pixels in
style sheets). The editor's syntax colour schemes (code_language_registry.cpp)
and the logo's artwork are data of their own, not chrome.
With --self-test it runs itself on a small tree with one literal of each kind.
"""
import pathlib
import re
import sys
import tempfile

PATTERNS = [
    ('"#rrggbb"', re.compile(r"(?<![&\w])#[0-9A-Fa-f]{6}(?![0-9A-Za-z_])")),
    ("QColor(r, g, b)", re.compile(r"\bQColor\s*(?:[A-Za-z_]\w*\s*)?[({]\s*(?:0[xX][0-9A-Fa-f]+|\d+)\s*,")),
    ("rgb()/rgba()", re.compile(r"\brgba?\(\s*\d")),
    ("white or black by name", re.compile(r"\bQt::(?:white|black)\b|\bcolor:\s*(?:white|black)\b")),
    # A factor (2 * x, x / 2) is no size.
    ("a margin in pixels",
     re.compile(r"\bsetContentsMargins\([^;]*?(?<![\w.])(?<!\* )(?<!/ )[1-9]\d*(?![\w.])(?! \*)(?! /)")),
    ("a gap in pixels", re.compile(r"\bsetSpacing\(\s*[1-9]")),
    ("a point size", re.compile(r"\bsetPointSize(?:F)?\(\s*\d")),
    ("a size in a style sheet", re.compile(r"\b(?:padding|margin|border-radius|font-size)\s*:[^;}\"]*?(?<![\w%])[1-9]\d*px")),
]
THEME_FILES = {"theme.h", "theme.cpp"}
# Data of their own rather than chrome: the editor's syntax colour schemes and the logo.
OWN_DATA = {pathlib.Path("editor/code_language_registry.cpp"), pathlib.Path("logo/logo_painter.cpp")}
SOURCE_SUFFIXES = {".cpp", ".h"}


def is_theme(path: pathlib.Path, app: pathlib.Path) -> bool:
    relative = path.relative_to(app)
    if relative in OWN_DATA:
        return True
    return relative.parent == pathlib.Path("widgets") and relative.name in THEME_FILES


def find_literals(app: pathlib.Path) -> list[str]:
    faults = []
    for path in sorted(app.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file() or is_theme(path, app):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for what, pattern in PATTERNS:
                if pattern.search(line):
                    faults.append(f"{path.relative_to(app.parent)}:{number}: {what} outside the theme: {line.strip()}")
    return faults


def self_test() -> int:
    planted = {
        "page/a.cpp": 'auto s = QStringLiteral("color: #64B5F6;");\n',
        "page/b.cpp": "painter.setPen(QColor(0x31, 0x32, 0x44));\n",
        "editor/c.cpp": "const QColor kMuted(0x9E, 0x9E, 0x9E);\n",
        "editor/d.h": "QColor color_{51, 51, 51};\n",
        "file_manager/e.cpp": 'auto s = "QPushButton:hover { background: rgba(100, 181, 246, 0.12); }";\n',
        "widgets/f.cpp": 'auto s = "color: rgb(1,2,3)";\n',
        "widgets/g.cpp": "label->setStyleSheet(\"color: white;\");\n",
        "page/h.cpp": "painter.setPen(Qt::black);\n",
        "page/i.cpp": "row->setContentsMargins(0, 0, 4, 0);\n",
        "page/j.cpp": "row->setSpacing(6);\n",
        "editor/k.cpp": "font.setPointSizeF(10.5);\n",
        "editor/l.cpp": 'auto s = QStringLiteral("QToolButton { border: none; padding: 0 6px; }");\n',
        "file_manager/m.cpp": '"QFrame { border-radius: 4px; }"\n',
    }
    allowed = {
        "widgets/theme.h": "inline const QColor kPrimary{0x64, 0xB5, 0xF6}; // #64B5F6\n",
        "widgets/theme.cpp": 'return QStringLiteral("rgba(%1, %2, %3, %4)"); // rgba(1, 2, 3, 4)\n',
        "page/ok.cpp": '#include "widgets/theme.h"\n#define X 1\nQColor c = theme::kPrimary; '
        'auto s = QStringLiteral("#%1 { color: %2; }").arg(name, theme::css(c)); QString rgb(const QColor&);\n'
        "row->setContentsMargins(0, 0, 0, 0); row->setSpacing(0); row->setContentsMargins(theme::kFormMargins);\n"
        "row->setContentsMargins(theme::kSpacing, 0, theme::kSpacingS, 0); f.setPointSizeF(theme::kBodyPointSize);\n"
        'auto t = QStringLiteral("QLabel { padding: %1; border-radius: %2; border: 1px solid %3; }");\n',
        "page/notes.txt": "#64B5F6\n",
    }
    with tempfile.TemporaryDirectory() as directory:
        app = pathlib.Path(directory) / "app"
        for name, text in allowed.items():
            (app / name).parent.mkdir(parents=True, exist_ok=True)
            (app / name).write_text(text)
        if find_literals(app):
            print("self-test: a clean tree reports colours:", *find_literals(app), sep="\n")
            return 1
        for name, text in planted.items():
            path = app / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            found = find_literals(app)
            path.unlink()
            if len(found) != 1 or not found[0].startswith(f"app/{name}:1:"):
                print(f"self-test: the colour planted in {name} gave {found}")
                return 1
    print("self-test: every planted colour and size found, the clean tree passes")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print("usage: check_theme_colours.py <source dir> | --self-test", file=sys.stderr)
        return 2
    faults = find_literals(pathlib.Path(sys.argv[1]) / "app")
    print(*faults, sep="\n")
    if faults:
        print(f"{len(faults)} colour(s) or size(s) written out in app/; name them in app/widgets/theme.h and use the name")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
