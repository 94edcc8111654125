#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The units of the effect library depend on each other without a circle. A unit is
# a header with its sources (QXToolState.h, QXToolState.cpp, QXToolState+Cache.cpp
# are one unit); unit A depends on unit B when any file of A includes a header of
# B. Prints each circle found and exits 1, or exits 0 when there is none.
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"effect/([^"]+)"', re.MULTILINE)


def unit(name: str) -> str:
    return name.split(".")[0].split("+")[0]


def main() -> int:
    folder = pathlib.Path(sys.argv[1])
    edges: dict[str, set[str]] = {}
    for path in sorted(folder.iterdir()):
        if path.suffix not in (".h", ".cpp"):
            continue
        source = unit(path.name)
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if unit(included) != source:
                edges.setdefault(source, set()).add(unit(included))
    circles = set()
    state: dict[str, int] = {}  # 1 on the current path, 2 finished

    def visit(node: str, path: list[str]) -> None:
        state[node] = 1
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                circle = path[path.index(nxt):]
                start = circle.index(min(circle))
                circles.add(" -> ".join(circle[start:] + circle[:start] + [min(circle)]))
            elif state.get(nxt) is None:
                visit(nxt, path + [nxt])
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    for circle in sorted(circles):
        print("include circle:", circle)
    return 1 if circles else 0


if __name__ == "__main__":
    sys.exit(main())
