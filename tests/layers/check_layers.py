#!/usr/bin/env python3
"""Checks the include graph of the tree against the layer table (allowed.txt).

Scans every #include in src/<folder>/**, app/**, host/** and bin/** and fails when
  - a folder of the core, of app/ or the host program includes a folder that the
    table does not put below it (the app and the host may include any folder of the core),
  - the core (src/) includes a Qt header or anything from app/ or host/,
  - app/core (the app's Qt-free logic) includes a Qt header,
  - the daemon's sources (bin/, src/daemon, src/pty) include the SSH client
    (client/, auth/, connection/, transport/), Qt or anything from app/,
  - a quoted include names no file of the tree,
  - the table has a cycle, misses a folder of src/ or app/, or lets the daemon reach the SSH client.

Usage: check_layers.py <source root> [<table>]
       check_layers.py --self-test [<table>]   (runs the check on a small tree with known faults)
"""

import os
import re
import sys
import tempfile
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
SSH_CLIENT = {"client", "auth", "connection", "transport"}
DAEMON = {"bin", "daemon", "pty"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_HEADER = re.compile(r"^(Q[A-Za-z0-9_]*|qt[A-Za-z0-9_]*)(/|$|\.h$)")


def read_table(path):
    """Folder -> folders right below it, from lines "folder: below below ..."."""
    table = {}
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, sep, below = line.partition(":")
        if not sep or not folder.strip():
            raise SystemExit(f"{path}:{number}: expected 'folder: folders below it'")
        table[folder.strip()] = below.split()
    return table


def check_table(table):
    """Gives (reach, faults): every folder's set of folders below it, and what is wrong with the table."""
    faults = []
    for folder, below in table.items():
        for name in below:
            if name not in table:
                faults.append(f"table: {folder} names {name}, which has no line of its own")
    reach = {}

    def walk(folder, path):
        if folder in path:
            faults.append("table: cycle " + " -> ".join(path[path.index(folder):] + [folder]))
            return set()
        if folder not in reach:
            found = set()
            for name in table.get(folder, []):
                found |= {name} | walk(name, path + [folder])
            reach[folder] = found
        return reach[folder]

    for folder in table:
        walk(folder, [])
    for folder in sorted(DAEMON & table.keys()):
        if reach[folder] & SSH_CLIENT:
            faults.append(f"table: the daemon's {folder} reaches the SSH client "
                          f"({', '.join(sorted(reach[folder] & SSH_CLIENT))})")
    return reach, faults


def sources(root, top):
    base = root / top
    if not base.is_dir():
        return []
    return sorted(p for p in base.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def resolve(root, including, kind, name):
    """The file an include names: the includer's own folder first (quoted form only), then
    the include roots src/, app/, host/. None for a header outside the tree."""
    candidates = [including.parent / name] if kind == '"' else []
    candidates += [root / top / name for top in ("src", "app", "host")]
    for candidate in candidates:
        if candidate.is_file():
            return Path(os.path.normpath(candidate))
    return None


def app_layer(top, sub):
    """The table's name for a file of app/ or host/: "app/<folder>", "app" or "host"."""
    if top == "app":
        return f"app/{sub}" if sub else "app"
    return "host"


def area(root, path):
    """("src", folder), ("app", "core" or ""), ("host", ""), ("bin", "") for a file of the tree."""
    parts = path.relative_to(root).parts
    if parts[0] == "src":
        return "src", parts[1] if len(parts) > 2 else ""
    if parts[0] == "app":
        return "app", parts[1] if len(parts) > 2 else ""
    return parts[0], ""


def check_tree(root, table):
    root = Path(root).resolve()
    reach, faults = check_table(table)
    src = root / "src"
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()) if src.is_dir() else []:
        if folder not in table:
            faults.append(f"src/{folder}: not in the layer table")
    app = root / "app"
    for folder in sorted(p.name for p in app.iterdir() if p.is_dir()) if app.is_dir() else []:
        if f"app/{folder}" not in table:
            faults.append(f"app/{folder}: not in the layer table")
    includes = 0
    for path in [f for top in ("src", "app", "host", "bin") for f in sources(root, top)]:
        top, sub = area(root, path)
        layer = sub if top == "src" else "bin" if top == "bin" else None
        daemon = layer in DAEMON
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            includes += 1
            kind, name = match.groups()
            where = f"{path.relative_to(root)}:{number}: "
            if kind == "<" and QT_HEADER.match(name):
                if top in ("src", "bin"):
                    faults.append(where + f"Qt header <{name}> outside app/ and host/")
                elif top == "app" and sub == "core":
                    faults.append(where + f"Qt header <{name}> in app/core, which stays free of Qt")
                continue
            target = resolve(root, path, kind, name)
            if target is None:
                if kind == '"':
                    faults.append(where + f'"{name}" names no file of the tree')
                continue
            target_top, target_folder = area(root, target)
            if top == "app" and target_top == "host":
                faults.append(where + f'app/ includes the host program\'s "{name}"')
            if top in ("app", "host") and target_top in ("app", "host"):
                mine, theirs = app_layer(top, sub), app_layer(target_top, target_folder)
                if theirs != mine and theirs not in reach.get(mine, set()):
                    allowed = ", ".join(sorted(n for n in reach.get(mine, set()) if "/" in n or n in ("app", "host")))
                    faults.append(where + f'{mine} may not include "{name}" from {theirs} '
                                  f'(it may include: {allowed or "nothing of app/"})')
            if layer is None:
                continue
            if target_top in ("app", "host"):
                faults.append(where + f'{top}/ includes "{name}" from {target_top}/')
            elif target_top == "src" and daemon and target_folder in SSH_CLIENT:
                faults.append(where + f'the daemon\'s {layer} includes the SSH client\'s "{name}"')
            elif target_top == "src" and target_folder != layer and target_folder not in reach.get(layer, set()):
                allowed = ", ".join(sorted(reach.get(layer, set()))) or "nothing"
                faults.append(where + f'{layer} may not include "{name}" (it may include: {allowed})')
    if includes == 0:
        faults.append(f"{root}: found no include at all")
    return faults


def self_test(table_path):
    """Runs the check on a small tree with one fault of each kind, and on the same tree mended."""
    table = read_table(table_path)
    files = {
        "src/base/bytes.h": "#pragma once\n#include <vector>\n",
        "src/crypto/cipher.h": '#include "base/bytes.h"\n#include "crypto/cipher.h"\n',
        "src/crypto/bad_up.cpp": '#include "keys/keys.h"\n',
        "src/keys/keys.h": '#include "crypto/cipher.h"\n#include "base/bytes.h"\n',
        "src/client/ssh_client.h": '#include "base/bytes.h"\n',
        "src/terminal/bad_qt.cpp": "#include <QString>\n",
        "src/terminal/bad_app.cpp": '#include "core/store.h"\n',
        "src/terminal/bad_missing.cpp": '#include "terminal/gone.h"\n',
        "src/daemon/bad_client.cpp": '#include "client/ssh_client.h"\n',
        "bin/bad_main.cpp": '#include "client/ssh_client.h"\n#include "keys/keys.h"\n',
        "app/core/store.h": '#include "keys/keys.h"\n',
        "app/widgets/button.h": '#include "core/store.h"\n',
        "app/widgets/bad_up.cpp": '#include "page/page.h"\n',
        "app/page/page.h": '#include "widgets/button.h"\n#include "core/store.h"\n',
        "app/editor/bad_sideways.cpp": '#include "file_manager/pane.h"\n',
        "app/file_manager/pane.h": '#include "editor/editor.h"\n',
        "app/editor/editor.h": '#include "widgets/button.h"\n',
        "app/page/bad_host.cpp": '#include "main.cpp"\n',
        "app/core/bad_qt.cpp": "#include <QtCore/QObject>\n",
        "app/view.cpp": '#include <QWidget>\n#include "client/ssh_client.h"\n#include "core/store.h"\n',
        "host/main.cpp": '#include "view.cpp"\n#include <qtermwidget5/qtermwidget.h>\n',
    }
    expected = {
        "src/crypto/bad_up.cpp:1", "src/terminal/bad_qt.cpp:1", "src/terminal/bad_app.cpp:1",
        "src/terminal/bad_missing.cpp:1", "src/daemon/bad_client.cpp:1", "bin/bad_main.cpp:1",
        "app/core/bad_qt.cpp:1", "app/widgets/bad_up.cpp:1", "app/editor/bad_sideways.cpp:1",
        "app/page/bad_host.cpp:1",
    }
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in files.items():
            (Path(tmp) / name).parent.mkdir(parents=True, exist_ok=True)
            (Path(tmp) / name).write_text(text)
        faults = check_tree(tmp, table)
        found = {fault.split(": ", 1)[0] for fault in faults}
        ok = found == expected
        for fault in faults:
            print("  reported:", fault)
        if not ok:
            print("missed:", sorted(expected - found), "wrongly reported:", sorted(found - expected))
        for name in files:
            if Path(name).name.startswith("bad_"):
                (Path(tmp) / name).unlink()
        mended = check_tree(tmp, table)
        if mended:
            print("reported in the mended tree:", mended)
            ok = False
        cyclic = dict(table, base=["client"])
        if not any("cycle" in fault for fault in check_table(cyclic)[1]):
            print("a cycle in the table went unnoticed")
            ok = False
        upside_down = dict(table, **{"app/core": ["app/page"]})
        if not any("cycle" in fault for fault in check_table(upside_down)[1]):
            print("a cycle in the app's table went unnoticed")
            ok = False
        leaky = dict(table, pty=["base", "transport"])
        if not any("reaches the SSH client" in fault for fault in check_table(leaky)[1]):
            print("a daemon row that reaches the SSH client went unnoticed")
            ok = False
    print("self-test", "passed" if ok else "FAILED")
    return 0 if ok else 1


def main(argv):
    here = Path(__file__).resolve().parent
    if len(argv) >= 2 and argv[1] == "--self-test":
        return self_test(argv[2] if len(argv) > 2 else here / "allowed.txt")
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    table = read_table(argv[2] if len(argv) > 2 else here / "allowed.txt")
    faults = check_tree(argv[1], table)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break the layers; see tests/layers/allowed.txt")
        return 1
    print("layers: every include is allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
