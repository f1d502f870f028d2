#!/usr/bin/env python3
"""Reference workload for the detect step's benchmark: Python's own parser over a source tree.

Walks the *.py files below each given folder in sorted order (hidden folders and __pycache__
skipped, as the detect step does), reads each as UTF-8 text, runs ast.parse and visits every
node with ast.walk. Prints the number of files, parsed files and nodes visited. Time it as a
whole process next to `detect_dump`, e.g.

    /usr/bin/time -v python3 tools/detect_bench.py /usr/lib/python3.11
    /usr/bin/time -v build/detect_dump /usr/lib/python3.11 > /dev/null
"""

import ast
import os
import sys


def python_files(root):
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if not name.startswith(".") and name != "__pycache__"]
        for name in files:
            if name.endswith(".py"):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def main(roots):
    files = parsed = nodes = 0
    for root in roots:
        for relative in python_files(root):
            files += 1
            try:
                with open(os.path.join(root, relative), encoding="utf-8") as handle:
                    tree = ast.parse(handle.read())
            except (OSError, UnicodeDecodeError, SyntaxError, ValueError):
                continue
            parsed += 1
            nodes += sum(1 for _ in ast.walk(tree))
    print(f"files={files} parsed={parsed} nodes={nodes}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: detect_bench.py FOLDER...")
    main(sys.argv[1:])
