#!/usr/bin/env python3
"""The house rules that the includes and names show, checked in a second:

- an include never runs back up a layer: a layer includes its own headers and those of the layers it links
  (CMakeLists.txt), never one above it;
- the project's includes have no circles;
- no drive-type name is compared outside the backends' own folders and the drive-type table
  (src/connections/registry.cpp): the core and the front end ask a backend's Features or its preset.

Prints each breach and exits 1; prints one line and exits 0 when there is none.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each layer's folders and the layers it may include (its own, and what it links, transitively).
LAYERS = {
    "platform": (["platform/"], []),
    "common": (["src/common/"], ["platform"]),
    "connections": (["src/connections/"], ["common", "platform"]),
    "kvfs": (["kvfs/"], ["platform"]),
    "core": (["src/core/"], ["connections", "common", "platform"]),
    "mount": (["src/mount/"], ["core", "connections", "common", "kvfs", "platform"]),
    "frontend": (["src/frontend/"], ["mount", "core", "connections", "common", "kvfs", "platform"]),
    "installer": (["installer/"], ["kvfs", "platform"]),
}

# Where a backend's own code lives: the folders of the backends under src/connections/ (not the shared
# transport, sign-in and formats), the network-share drives of the front end, and the drive-type table.
SHARED_CONNECTION_FOLDERS = {"http", "auth", "formats"}


def layer_of(path):
    for name, (folders, _) in LAYERS.items():
        if any(path.startswith(f) for f in folders):
            return name
    return None


def project_files():
    out = subprocess.check_output(["git", "ls-files", "*.cpp", "*.h", "*.inc"], cwd=ROOT, text=True)
    return [f for f in out.split() if layer_of(f)]


def resolve(includer, name, known):
    for base in (os.path.dirname(includer), "", "src"):
        candidate = os.path.normpath(os.path.join(base, name))
        if candidate in known:
            return candidate
    return None


def include_breaches(files):
    known = set(files)
    graph = {}
    breaches = []
    for f in files:
        text = open(os.path.join(ROOT, f), encoding="utf-8", errors="replace").read()
        graph[f] = []
        for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
            target = resolve(f, name, known)
            if not target:
                continue
            graph[f].append(target)
            mine, theirs = layer_of(f), layer_of(target)
            if theirs != mine and theirs not in LAYERS[mine][1]:
                breaches.append(f"{f}: includes {target}, of the layer {theirs} above {mine}")
    # Circles: a depth-first walk that meets a file still on its path.
    state = {}
    for start in graph:
        if state.get(start):
            continue
        stack = [(start, iter(graph[start]))]
        path = [start]
        state[start] = 1
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                state[node] = 2
                stack.pop()
                path.pop()
            elif state.get(child) == 1:
                breaches.append("include circle: " + " -> ".join(path[path.index(child):] + [child]))
            elif not state.get(child):
                state[child] = 1
                stack.append((child, iter(graph[child])))
                path.append(child)
    return breaches


def drive_types():
    table = open(os.path.join(ROOT, "src/connections/registry.cpp"), encoding="utf-8").read()
    return sorted(set(re.findall(r'\.type = "([a-z0-9]+)"', table)) | {"smb"})


def backend_file(path):
    if path == "src/connections/registry.cpp" or path.startswith("src/frontend/smb."):
        return True
    parts = path.split("/")
    return (len(parts) > 3 and parts[0] == "src" and parts[1] == "connections"
            and parts[2] not in SHARED_CONNECTION_FOLDERS)


def type_name_breaches(files):
    names = "|".join(drive_types())
    compare = re.compile(r'(==|!=)\s*"(' + names + r')"|"(' + names + r')"\s*(==|!=)')
    breaches = []
    for f in files:
        if backend_file(f):
            continue
        for number, line in enumerate(open(os.path.join(ROOT, f), encoding="utf-8", errors="replace"), 1):
            code = line.split("//", 1)[0]
            if compare.search(code):
                breaches.append(f"{f}:{number}: compares a drive-type name: {line.strip()}")
    return breaches


def main():
    files = project_files()
    breaches = include_breaches(files) + type_name_breaches(files)
    for b in breaches:
        print(b)
    if breaches:
        return 1
    print(f"check_layers.py: {len(files)} files, no include up a layer, no circle, no drive-type comparison "
          "outside the backends")
    return 0


if __name__ == "__main__":
    sys.exit(main())
