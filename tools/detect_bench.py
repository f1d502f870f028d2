#!/usr/bin/env python3
"""Workloads for the detect step's benchmark.

Reference: Python's own parser over a source tree. Walks the *.py files below each given folder
in sorted order (hidden folders and __pycache__ skipped, as the detect step does), reads each as
UTF-8 text, runs ast.parse and visits every node with ast.walk. Prints the number of files,
parsed files and nodes visited. Time it as a whole process next to `detect_dump`, e.g.

    /usr/bin/time -v python3 tools/detect_bench.py /usr/lib/python3.11
    /usr/bin/time -v build/detect_dump /usr/lib/python3.11 > /dev/null

Call-dense files: `detect_bench.py --call-dense DETECT_DUMP CALLS...` writes, for each count, one
file of that many posts to a local Ollama server, one per line (the tree road), and one of that
many unterminated posts (text that does not parse, so the regular-expression fallback), runs
`detect_dump --marks` on each (the detections and their call-site marks, as `init` makes them)
and prints its time and number of detections. The time per call should stay flat as the count
grows.

Comment-dense files: `detect_bench.py --comment-dense DETECT_DUMP LINES...` writes one post
followed by that many comment lines, and times `detect_dump --marks` on it. The time per line
should stay flat.

`init` on a call-dense file: `detect_bench.py --init RAVIK CALLS...` runs `ravik init` (no model
reachable) on a repository of one file of that many posts, in a fresh workspace, and again on
the unchanged repository (every atom then matched to its stored one).
"""

import ast
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

POST = 'requests.post("http://localhost:11434/api/generate"'


def python_files(root):
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if not name.startswith(".") and name != "__pycache__"]
        for name in files:
            if name.endswith(".py"):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def parse_tree(roots):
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


def time_detection(detect_dump, path):
    started = time.monotonic()
    output = subprocess.run([detect_dump, "--marks", path], check=True, capture_output=True,
                            text=True).stdout
    seconds = time.monotonic() - started
    return seconds, len(json.loads(output)["detections"])


def call_dense(detect_dump, counts):
    with tempfile.TemporaryDirectory() as folder:
        for calls in counts:
            for road, line in (("tree", POST + ")\n"), ("fallback", POST + "\n")):
                path = os.path.join(folder, f"{road}_{calls}.py")
                with open(path, "w", encoding="utf-8") as handle:
                    handle.write("import requests\n" + line * calls)
                seconds, found = time_detection(detect_dump, path)
                print(f"{road:8} calls={calls:7} seconds={seconds:7.2f} "
                      f"us_per_call={seconds / calls * 1e6:6.1f} detections={found}")


def comment_dense(detect_dump, counts):
    with tempfile.TemporaryDirectory() as folder:
        for lines in counts:
            path = os.path.join(folder, f"comments_{lines}.py")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write("import requests\n" + POST + ")\n" + "# a commented-out line\n" * lines)
            seconds, found = time_detection(detect_dump, path)
            print(f"comments lines={lines:7} seconds={seconds:7.2f} "
                  f"us_per_line={seconds / lines * 1e6:6.1f} detections={found}")


def init_call_dense(ravik, counts):
    for calls in counts:
        scratch = tempfile.mkdtemp(prefix="ravik-detect-bench-")
        try:
            repo = os.path.join(scratch, "repo")
            os.makedirs(repo)
            with open(os.path.join(repo, "calls.py"), "w", encoding="utf-8") as handle:
                handle.write("import requests\n" + (POST + ")\n") * calls)
            env = dict(os.environ)
            env.update({"HOME": scratch, "WORKSPACE_ROOT": os.path.join(scratch, "workspace"),
                        "LOG_DIR": os.path.join(scratch, "logs"), "LOG_LEVEL": "WARNING",
                        "KEYS_FILE": os.path.join(scratch, "keys"), "NO_COLOR": "1",
                        "OLLAMA_HOST": "http://127.0.0.1:9", "OPENAI_BASE_URL": "http://127.0.0.1:9/v1"})
            env.pop("OPENAI_API_KEY", None)
            for run in ("first", "again"):
                started = time.monotonic()
                subprocess.run([ravik, "init", repo], env=env, check=True, stdout=subprocess.DEVNULL)
                seconds = time.monotonic() - started
                print(f"init {run:5} calls={calls:7} seconds={seconds:7.2f} "
                      f"us_per_call={seconds / calls * 1e6:7.1f}")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


MODES = {"--call-dense": call_dense, "--comment-dense": comment_dense, "--init": init_call_dense}

if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] in MODES:
        MODES[sys.argv[1]](sys.argv[2], [int(count) for count in sys.argv[3:]])
    elif len(sys.argv) >= 2 and not sys.argv[1].startswith("--"):
        parse_tree(sys.argv[1:])
    else:
        sys.exit("usage: detect_bench.py FOLDER... | detect_bench.py --call-dense DETECT_DUMP CALLS..."
                 " | --comment-dense DETECT_DUMP LINES... | --init RAVIK CALLS...")
