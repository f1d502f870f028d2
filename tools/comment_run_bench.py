#!/usr/bin/env python3
"""Hand-run benchmark: detection time against the length of a run of comment lines.

Writes, for each count, one file holding a post to a local Ollama server followed by that many
comment lines (a commented-out block), once at module level and once indented inside a function,
runs `detect_dump` on each and prints its wall time and number of detections. The time per line
should stay flat as the count grows.

    python3 tools/comment_run_bench.py build/detect_dump 7500 15000 30000 60000
"""

import json
import os
import subprocess
import sys
import tempfile
import time

CALL = 'requests.post("http://localhost:11434/api/generate", json={"model": "m"})\n'


def sources(count):
    comments = "".join(f"# x = compute({i})  # old code\n" for i in range(count))
    yield "module", "import requests\n" + CALL + comments
    indented = "".join("    " + line + "\n" for line in comments.splitlines())
    yield "function", "import requests\n\ndef f():\n    " + CALL + indented + "    return 1\n"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    detect_dump = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        for count in map(int, sys.argv[2:]):
            for place, text in sources(count):
                path = os.path.join(scratch, f"{place}_{count}.py")
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
                started = time.monotonic()
                output = subprocess.run([detect_dump, path], check=True, capture_output=True, text=True).stdout
                seconds = time.monotonic() - started
                found = sum(len(json.loads(line)["detections"]) for line in output.splitlines())
                print(f"{count:>7} comment lines ({place}): {seconds:6.2f} s, {found} detections")


if __name__ == "__main__":
    main()
