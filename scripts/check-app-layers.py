#!/usr/bin/env python3
"""Checks that the includes between the folders of app/ follow app/README.md.

The README opens with a table of layers: each row names its layer number, its
folders and the folders of app/ it may include ("every lower layer" allows all
folders of lower layers). A folder's widgets/ and other sub-folders belong to
it. Every `#include "app/..."` of a source that is not test code must stay in
its own folder or name a folder its row allows, and that folder must sit in a
lower layer: so no arrow points sideways (one feature to another) or up.

The same holds for each folder's CMake library: the `corvane_app_*` targets
its `DEPS` name are its own folder's or those of folders its row allows.

Test code (`*_test.cpp`, the fixtures and test-support headers only tests
include, `testing/` folders, a program's `TEST_DEPS`) is left out: a test may
reach for what it drives.

Usage: check-app-layers.py [source root]. Prints one line per include that
breaks the table and exits 1, or prints a summary and exits 0.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"app/([^/"]+)/([^"]*)"')
FOLDER = re.compile(r"`([a-z0-9_]+)/?(?:[a-z0-9_/]*)`")


def read_table(readme):
    """{folder: (layer, allowed folders or None for every lower layer)}."""
    rows = {}
    with open(readme, encoding="utf-8") as text:
        lines = text.read().splitlines()
    for line in lines:
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 4 or not cells[0].isdigit():
            continue
        layer = int(cells[0])
        folders = FOLDER.findall(cells[1])
        allowed = None if "every lower layer" in cells[3] else set(FOLDER.findall(cells[3]))
        for folder in folders:
            rows[folder] = (layer, allowed)
    return rows


CMAKE_CALL = re.compile(r"corvane_(?:library|executable)\(([^)]*)\)", re.S)
CMAKE_KEYWORDS = {"DEPS", "TEST_DEPS", "SOURCES", "UNITY_ALONE", "UNITY_LIMIT", "TEST_UNITY_LIMIT",
                  "TEST_SHARDS", "OUTPUT_DIRECTORY"}


def app_folder_of_target(target):
    """corvane_app_detail_widgets -> detail; None for a target outside app/."""
    if not target.startswith("corvane_app_"):
        return None
    return target[len("corvane_app_"):].split("_")[0]


def cmake_deps(path):
    """The DEPS of each corvane_library or corvane_executable call of a CMakeLists.txt."""
    with open(path, encoding="utf-8") as text:
        body = re.sub(r"#[^\n]*", "", text.read())
    for call in CMAKE_CALL.finditer(body):
        words = call.group(1).split()
        section = None
        for word in words[1:]:
            if word in CMAKE_KEYWORDS:
                section = word
            elif section == "DEPS":
                yield words[0], word


def is_test_code(path):
    name = os.path.basename(path)
    parts = path.split(os.sep)
    return (name.endswith("_test.cpp") or "test" in name or "fixture" in name
            or "testing" in parts[:-1])


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    app = os.path.join(root, "app")
    readme = os.path.join(app, "README.md")
    if not os.path.exists(readme):
        print(f"{readme}: missing; it holds the table of app/'s layers")
        return 1
    rows = read_table(readme)
    if not rows:
        print(f"{readme}: no table of layers at its top")
        return 1
    faults = []
    for folder in sorted(os.listdir(app)):
        if os.path.isdir(os.path.join(app, folder)) and folder not in rows:
            faults.append(f"app/{folder}/: not in the table of {readme}")
    for folder, (layer, allowed) in rows.items():
        for other in allowed or ():
            if other not in rows:
                faults.append(f"app/README.md: {folder}/ may include {other}/, which the table does not name")
            elif rows[other][0] >= layer:
                faults.append(f"app/README.md: {folder}/ (layer {layer}) may include {other}/ "
                              f"(layer {rows[other][0]}), which is not below it")
    checked = 0
    for directory, subfolders, files in os.walk(app):
        subfolders.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if is_test_code(os.path.relpath(path, app)):
                continue
            checked += 1
            source = relative.split(os.sep)[1]
            if source not in rows:
                continue
            layer, allowed = rows[source]
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match or match.group(1) == source:
                        continue
                    target = match.group(1)
                    include = f"app/{target}/{match.group(2)}"
                    if target not in rows:
                        faults.append(f"{relative}:{number}: includes {include}: {target}/ is not in the table")
                        continue
                    target_layer = rows[target][0]
                    if target_layer == layer:
                        faults.append(f"{relative}:{number}: includes {include}: {source}/ and {target}/ "
                                      f"are both in layer {layer}")
                    elif target_layer > layer:
                        faults.append(f"{relative}:{number}: includes {include}: {source}/ (layer {layer}) "
                                      f"reaches up to {target}/ (layer {target_layer})")
                    elif allowed is not None and target not in allowed:
                        faults.append(f"{relative}:{number}: includes {include}: {source}/ may include only "
                                      + ", ".join(f"{name}/" for name in sorted(allowed)))
    for directory, subfolders, files in os.walk(app):
        subfolders.sort()
        if "CMakeLists.txt" not in files:
            continue
        path = os.path.join(directory, "CMakeLists.txt")
        relative = os.path.relpath(path, root)
        source = relative.split(os.sep)[1]
        if source not in rows:
            continue
        layer, allowed = rows[source]
        for target, dep in cmake_deps(path):
            folder = app_folder_of_target(dep)
            if folder is None or folder == source:
                continue
            if folder not in rows:
                faults.append(f"{relative}: {target} links {dep}: {folder}/ is not in the table")
            elif rows[folder][0] >= layer:
                faults.append(f"{relative}: {target} links {dep}: {source}/ (layer {layer}) may not link "
                              f"{folder}/ (layer {rows[folder][0]})")
            elif allowed is not None and folder not in allowed:
                faults.append(f"{relative}: {target} links {dep}: {source}/ may link only "
                              + ", ".join(f"{name}/" for name in sorted(allowed)))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} includes or rows break the layers of app/README.md")
        return 1
    print(f"app/: the includes of {checked} sources and the libraries' DEPS follow the layers of app/README.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
