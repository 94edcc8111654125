#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The units of the code include each other without a circle.
#
#   check_include_units.py ROOT...      the include roots (the build passes src and platform)
#
# A unit is a header with its sources, its topic files and its private headers, named
# by its folder and the stem before any "+" (QXToolState.h, QXToolState.cpp,
# QXToolState+Cache.cpp and NSFont+Private.h beside NSFont.h are one unit each:
# "effect/QXToolState", "appkit/NSFont"). Unit A depends on unit B when a file of A
# includes a header of B, by its path below one of the roots ("effect/QXToolState.h")
# or by a name beside it. Units that reach each other form a circle: each circle is
# printed with one of its loops and fails the check, unless ALLOWED names all of its
# units. Exits 1 when a circle is not allowed, else 0.
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")

# Stand-ins that keep their platform's own mutual references, each with why.
ALLOWED = [
    ({"metal/MTLBuffer", "metal/MTLCommandBuffer", "metal/MTLDevice", "metal/MTLEncoder", "metal/MTLLibrary",
      "metal/MTLPipeline", "metal/MTLRuntimeCompiler", "metal/MTLTexture"},
     "Metal: a device makes its queues, buffers, textures, libraries (compiled from source too) and pipelines, "
     "and each of them names its device"),
    ({"appkit/NSApplication", "appkit/NSPopover", "appkit/NSView", "appkit/NSViewController", "appkit/NSWindow"},
     "AppKit: a window holds its views and a view its window; controllers, popovers and the application "
     "hold and are held by both"),
    ({"appkit/NSBezierPath", "appkit/NSBitmapImageRep", "appkit/NSColor", "appkit/NSGraphicsContext"},
     "AppKit drawing: colours and paths draw into the current graphics context, which draws into a bitmap "
     "image rep that makes contexts"),
]


def unit(relative: pathlib.PurePosixPath) -> str:
    return str(relative.parent / relative.name.split(".")[0].split("+")[0])


def dependencies(roots: list[pathlib.Path]) -> dict[str, set[str]]:
    files: dict[pathlib.PurePosixPath, pathlib.Path] = {}
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                files[pathlib.PurePosixPath(path.relative_to(root).as_posix())] = path
    edges: dict[str, set[str]] = {}
    for relative, path in files.items():
        source = unit(relative)
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            for candidate in (pathlib.PurePosixPath(name), relative.parent / name):
                if candidate in files:
                    target = unit(candidate)
                    if target != source:
                        edges.setdefault(source, set()).add(target)
                    break
    return edges


def circles(edges: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one unit (Tarjan, iterative)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return sorted(found)


def loop(edges: dict[str, set[str]], component: list[str]) -> list[str]:
    """One closed walk through the component, from its first unit back to it."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for successor in sorted(edges.get(node, ())):
            if successor == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if successor in members and successor not in previous:
                previous[successor] = node
                queue.append(successor)
    return component


def main() -> int:
    roots = [pathlib.Path(argument) for argument in sys.argv[1:]]
    if not roots or not all(root.is_dir() for root in roots):
        print("usage: check_include_units.py ROOT...", file=sys.stderr)
        return 2
    edges = dependencies(roots)
    failed = False
    for component in circles(edges):
        reason = next((why for allowed, why in ALLOWED if set(component) <= allowed), None)
        text = " -> ".join(loop(edges, component))
        if reason:
            print(f"allowed circle of {len(component)} units ({reason}): {text}")
        else:
            failed = True
            print(f"include circle of {len(component)} units ({', '.join(component)}): {text}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
