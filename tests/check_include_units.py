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
# units.
#
# The folders also stand on floors (FLOORS below): a file may include a header of its
# own folder or of a folder on a lower floor, never one on its own floor or above it,
# so that the views reach down to the effect object and the renderer and nothing below
# reaches back up. Each include that runs up or sideways is printed and fails the check,
# and so does a folder that has no floor yet.
#
# Exits 1 when a circle is not allowed or an include breaks the floors, else 0.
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


# The floors, lowest first; a folder is named by the first part of its path below a root.
# The platform stand-ins sit below all of src and keep their platform's own order.
FLOORS = [
    ({"foundation"}, "values, time, run loop, notifications, files: below every other layer"),
    ({"metal", "appkit"}, "the software GPU and the view layer, each on foundation alone"),
    ({"colorsync", "fxplug"}, "colour spaces over GPU textures; the host protocols and image tiles"),
    ({"coreimage", "vision"}, "image filters and face detection over colour spaces and textures"),
    ({"colormanagement", "telemetry"}, "OpenColorIO programs; beta diagnostics, which every layer above may report to"),
    ({"effect"}, "the grading model, parameters, tool documents and notification names"),
    ({"renderer", "tracking"}, "the GPU passes over the model; the tracker's capture and optical flow"),
    ({"plugin"}, "the effect object: frame road, tool host and the viewer parameter bridge it owns"),
    ({"inspector"}, "the inspector, its theme, soft controls and editors"),
    ({"viewer", "workspace"}, "the viewer's controls and panels, the workspace window: may reuse the inspector"),
    ({"selftest", "companion"}, "the self-test drives every view; the companion application stands apart"),
    ({"service"}, "the service's main, which starts all of them"),
]


def floor(folder: str) -> int | None:
    return next((level for level, (folders, _) in enumerate(FLOORS) if folder in folders), None)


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


def floor_breaks(roots: list[pathlib.Path]) -> list[str]:
    """Each include of a header in another folder that does not stand lower, and each folder without a floor."""
    headers: set[pathlib.PurePosixPath] = set()
    sources: list[tuple[pathlib.PurePosixPath, pathlib.Path]] = []
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                relative = pathlib.PurePosixPath(path.relative_to(root).as_posix())
                headers.add(relative)
                sources.append((relative, path))
    found: list[str] = []
    unplaced: set[str] = set()
    for relative, path in sources:
        folder = relative.parts[0]
        level = floor(folder)
        if level is None:
            unplaced.add(folder)
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            candidate = pathlib.PurePosixPath(name)
            if candidate not in headers or relative.parent / name in headers:
                continue
            target = candidate.parts[0]
            target_level = floor(target)
            if target == folder or target_level is None or target_level < level:
                continue
            way = "sideways" if target_level == level else "up"
            found.append(f"include runs {way} the floors: {relative} ({folder}) includes {name} ({target})")
    found.extend(f"folder {folder} has no floor: place it in FLOORS" for folder in sorted(unplaced))
    return found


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
    for message in floor_breaks(roots):
        failed = True
        print(message)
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
