#!/usr/bin/env python3
"""Checks that the program's folders are its layers: a file under src/<folder>/ includes only
headers of its own folder or of a lower layer. Prints each include that points up or sideways and
exits 1 if there is any.

Usage: check_layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

# Lowest first. Folders on one line are one layer and include none of each other; `commands` sits
# above `files` and `clipboard` because the file commands join its command table.
LAYERS = [
    ["util"],
    ["json", "runtime"],
    ["platform"],
    ["network"],
    ["session"],
    ["shell"],
    ["core"],
    ["clipboard", "files"],
    ["commands"],
    ["app"],
]
RANK = {folder: rank for rank, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = {".cpp", ".hpp", ".h", ".in"}


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            problems.append(f"{path}: folder '{folder}' has no layer in {pathlib.Path(__file__).name}")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or not (src / match.group(1)).is_file():
                continue  # a header beside the file, a generated one, or a library's
            target = match.group(1).split("/")[0]
            if target == folder:
                continue
            if target not in RANK:
                problems.append(f"{path}:{number}: includes '{match.group(1)}' from a folder without a layer")
            elif RANK[target] >= RANK[folder]:
                problems.append(f"{path}:{number}: {folder}/ includes {match.group(1)}, which is not below it")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layers")
        return 1
    print("the folders are layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
