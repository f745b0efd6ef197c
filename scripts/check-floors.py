#!/usr/bin/env python3
"""Checks that every include and every library link of the product folders points down.

The tree is a building: a folder may include headers from, and link the library of, only its
own folder or a folder on a lower floor. Folders on one floor stand side by side and do not
reach each other; a lower floor that must call a higher one is handed a hook at start-up.

    python3 scripts/check-floors.py [ROOT]      check the tree at ROOT (default: this tree)
    python3 scripts/check-floors.py --table     print the floors and the edges found
    python3 scripts/check-floors.py --self-test show that an upward include and link are caught

Exit status 0 when every edge points down, 1 otherwise (one line per offending edge).
tests/, bench/, fuzz/ and scripts/ may use anything and are not checked.
"""

import os
import re
import sys
import tempfile

# Ground floor first.
FLOORS = [
    ["core", "platform", "kernel", "spi-ftdi"],
    ["libfennic"],
    ["records", "config"],
    ["region"],
    ["lorawan"],
    ["store"],
    ["nwksrv", "gwbridge", "appsrv"],
    ["control"],
    ["daemon", "tools"],
]

# Library targets and the folder that builds them.
LIBRARIES = {
    "qw_core": "core",
    "qw_net": "core",
    "qw_uci": "platform",
    "qw_records": "records",
    "qw_config": "config",
    "qw_region": "region",
    "qw_lorawan": "lorawan",
    "qw_store": "store",
    "qw_nwksrv": "nwksrv",
    "qw_gwbridge": "gwbridge",
    "qw_appsrv": "appsrv",
    "qw_control": "control",
    "qw_sim": "tools",
    "qw_fennic": "libfennic",
    "fennic_lib": "libfennic",
    "qw_plinth_parse": "kernel",
    "concentrator-spi-ftdi": "spi-ftdi",
}

FLOOR_OF = {folder: level for level, names in enumerate(FLOORS) for folder in names}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_.-]+)/')
LINK = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_-]+)([^)]*)\)", re.S)
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp")


def allowed(source, target):
    """An edge from folder `source` to folder `target` is allowed when it points down."""
    if source == target:
        return True
    return FLOOR_OF[target] < FLOOR_OF[source]


def include_edges(root):
    for folder in FLOOR_OF:
        top = os.path.join(root, folder)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in FLOOR_OF:
                            rel = os.path.relpath(path, root)
                            yield folder, m.group(1), "%s:%d" % (rel, number)


def link_edges(root):
    for folder in FLOOR_OF:
        top = os.path.join(root, folder)
        for dirpath, _, files in os.walk(top):
            if "CMakeLists.txt" not in files:
                continue
            path = os.path.join(dirpath, "CMakeLists.txt")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in LINK.finditer(text):
                for word in m.group(2).split():
                    if word in LIBRARIES:
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(path, root)
                        yield folder, LIBRARIES[word], "%s:%d (%s links %s)" % (
                            rel, line, m.group(1), word)


def check(root, out=sys.stdout, table=False):
    bad = []
    seen = {}
    for kind, edges in (("include", include_edges(root)), ("link", link_edges(root))):
        for source, target, where in edges:
            if source != target:
                seen.setdefault((source, target), set()).add(kind)
            if not allowed(source, target):
                bad.append("%s: %s %s -> %s runs upward or sideways" %
                           (where, kind, source, target))
    if table:
        for level, names in enumerate(FLOORS):
            out.write("floor %d: %s\n" % (level, " ".join(names)))
        for (source, target), kinds in sorted(seen.items(), key=lambda e: (
                -FLOOR_OF[e[0][0]], e[0][0], -FLOOR_OF[e[0][1]], e[0][1])):
            out.write("  %-9s -> %-9s (%s)\n" % (source, target, ", ".join(sorted(kinds))))
    for line in bad:
        out.write(line + "\n")
    return 0 if not bad else 1


def self_test():
    """A small tree with one upward include and one upward link must fail; without them pass."""
    with tempfile.TemporaryDirectory() as root:
        def write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

        write("core/a.h", "#pragma once\n")
        write("lorawan/b.cpp", '#include "core/a.h"\n#include "region/region.h"\n')
        write("gwbridge/CMakeLists.txt", "target_link_libraries(qw_gwbridge PUBLIC qw_core)\n")
        sink = open(os.devnull, "w")
        if check(root, sink) != 0:
            print("self-test: a tree that points down was refused")
            return 1
        write("lorawan/c.cpp", '#include "nwksrv/nwksrv.h"\n')
        write("gwbridge/CMakeLists.txt", "target_link_libraries(qw_gwbridge PUBLIC qw_nwksrv)\n")
        write("appsrv/d.cpp", '#include "gwbridge/gwbridge.h"\n')
        import io
        report = io.StringIO()
        if check(root, report) == 0:
            print("self-test: upward include and link were not caught")
            return 1
        lines = report.getvalue().splitlines()
        wanted = ["lorawan/c.cpp:1: include lorawan -> nwksrv",
                  "gwbridge/CMakeLists.txt:1 (qw_gwbridge links qw_nwksrv): link gwbridge -> nwksrv",
                  "appsrv/d.cpp:1: include appsrv -> gwbridge"]
        for w in wanted:
            if not any(line.startswith(w) for line in lines):
                print("self-test: missing report: " + w)
                print(report.getvalue())
                return 1
        print("self-test: upward include, upward link and sideways include caught:")
        sys.stdout.write(report.getvalue())
        return 0


def main(argv):
    args = argv[1:]
    if "--self-test" in args:
        return self_test()
    table = "--table" in args
    args = [a for a in args if not a.startswith("--")]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    return check(os.path.abspath(root), table=table)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
