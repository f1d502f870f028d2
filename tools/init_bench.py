#!/usr/bin/env python3
"""Times `ravik init` (run by hand), each run in a fresh workspace with its own scratch folder.

Modes, each over the given counts:
  (none)       synthetic repositories (tools/synth_repo.py, 5 calls per file), once with no model
               reachable and once against a fake model server on loopback that answers at once;
               prints wall time, CPU time, time per atom and the size of the log written.
  --dense      one module holding N templated calls (synth_repo.py DIR N N), no model.
  --shifted    one file of N identical calls, one per line (the detector counts a run of close
               calls as one site every few lines); init, one comment line inserted at the top,
               init again: the re-run pairs every atom with its stored atom one line up.
  --identical  init on one file of N identical calls, no model (how init scales in one file).
  --reruns     init K times on an unchanged synthetic repository of N atoms, no model:
               `--reruns N K`; also prints the parameter-set rows and the size of the stored
               project document after each run.
  --request    N templated calls in one module and spread 5 to a module, init against the fake
               model: what each semantics request, carrying its whole file, adds per call when
               the file is large.
Every mode prints wall time, CPU time and the peak resident memory of each run.

Usage: init_bench.py [RAVIK_BINARY] [MODE] [COUNTS...]   (default build/ravik 250 1000 4000)
"""

import http.server
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth_repo  # noqa: E402

# One reply that every model task of init accepts: task metadata and template semantics.
MODEL_REPLY = {
    "task_type": "generation",
    "input_format": "plant name and season",
    "output_format": "care notes",
    "domain": "gardening",
    "style": "friendly",
    "template_semantics": {"template_purpose": "Care advice for a plant", "domain_context": "gardening"},
    "parameters": [{"parameter_name": "plant", "semantic_type": "entity", "semantic_description": "A plant"}],
    "examples": [],
}


class FakeModel(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = json.dumps({"choices": [{"index": 0, "message": {
            "role": "assistant", "content": "```json\n" + json.dumps(MODEL_REPLY) + "\n```"}}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def folder_size(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return total


IDENTICAL_CALL = 'requests.post("http://localhost:11434/api/generate")\n'


def bench_env(scratch, model_url=None):
    """Settings of a run against `model_url`, or with no model reachable, its files in `scratch`."""
    env = dict(os.environ)
    env.update({"HOME": scratch, "WORKSPACE_ROOT": os.path.join(scratch, "workspace"),
                "LOG_DIR": os.path.join(scratch, "logs"), "KEYS_FILE": os.path.join(scratch, "keys"),
                "OLLAMA_HOST": "http://127.0.0.1:9", "OPENAI_BASE_URL": model_url or "http://127.0.0.1:9/v1",
                "NO_COLOR": "1"})
    env.pop("OPENAI_API_KEY", None)
    if model_url:
        env["OPENAI_API_KEY"] = "bench-key"
    return env


def timed_init(binary, repo, env, atoms=None):
    """Wall seconds, CPU seconds, peak resident MiB and atoms detected of one `init` run; `atoms`,
    when given, is the count it must detect."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        started = time.perf_counter()
        child = subprocess.Popen([binary, "init", repo], env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)  # this child's own peak memory
        child.returncode = os.waitstatus_to_exitcode(status)
        wall = time.perf_counter() - started
        out.seek(0)
        err.seek(0)
        printed, complaint = out.read(), err.read()
    found = re.search(r"^Total atoms detected: (\d+)$", printed, re.M)
    if child.returncode != 0 or not found or (atoms is not None and int(found.group(1)) != atoms):
        sys.exit("init failed:\n%s\n%s" % (printed[-2000:], complaint[-2000:]))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, int(found.group(1))


def in_scratch(work, model_url=None):
    scratch = tempfile.mkdtemp(prefix="ravik-init-bench-")
    try:
        return work(scratch, os.path.join(scratch, "repo"), bench_env(scratch, model_url))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def write_identical(repo, calls, above=""):
    os.makedirs(repo, exist_ok=True)
    with open(os.path.join(repo, "calls.py"), "w", encoding="utf-8") as out:
        out.write(above + "import requests\n" + IDENTICAL_CALL * calls)


def row(label, calls, wall, cpu, peak, atoms):
    print("| %s | %d | %d | %.2f s | %.2f s | %.1f us | %.0f MiB |"
          % (label, calls, atoms, wall, cpu, 1e6 * wall / calls, peak), flush=True)


def dense(binary, counts):
    for calls in counts:
        def work(scratch, repo, env):
            synth_repo.write_repository(repo, calls, calls)
            row("dense, first run", calls, *timed_init(binary, repo, env, calls))
        in_scratch(work)


def identical(binary, counts, shifted=False):
    for calls in counts:
        def work(scratch, repo, env):
            write_identical(repo, calls)
            row("identical, first run", calls, *timed_init(binary, repo, env))
            if shifted:
                write_identical(repo, calls, above="# one line inserted above every call\n")
                row("identical, shifted re-run", calls, *timed_init(binary, repo, env))
        in_scratch(work)


def shifted(binary, counts):
    identical(binary, counts, shifted=True)


def stored_figures(scratch):
    """Parameter-set rows and the largest stored project document, in bytes."""
    with sqlite3.connect(os.path.join(scratch, "workspace", "ravik.db")) as store:
        sets = store.execute("SELECT COUNT(*) FROM template_params").fetchone()[0]
        document = store.execute("SELECT MAX(LENGTH(data)) FROM projects").fetchone()[0]
    return sets, document


def reruns(binary, counts):
    atoms, runs = counts

    def work(scratch, repo, env):
        synth_repo.write_repository(repo, atoms, 5)
        for run in range(1, runs + 1):
            row("unchanged, run %d" % run, atoms, *timed_init(binary, repo, env, atoms))
            sets, document = stored_figures(scratch)
            print("| (stored) | %d parameter sets | %.2f MB document | | | | |" % (sets, document / 1e6), flush=True)
    in_scratch(work)


def request(binary, counts):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    model_url = "http://127.0.0.1:%d/v1" % server.server_address[1]
    for calls in counts:
        for per_module in (calls, 5):
            def work(scratch, repo, env):
                synth_repo.write_repository(repo, calls, per_module)
                row("fake model, %d calls per module" % per_module, calls, *timed_init(binary, repo, env, calls))
            in_scratch(work, model_url)
    server.shutdown()


MODES = {"--dense": dense, "--shifted": shifted, "--identical": identical, "--reruns": reruns,
         "--request": request}


def spread(binary, counts):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    model_url = "http://127.0.0.1:%d/v1" % server.server_address[1]

    print("| atoms | model | init wall | CPU | wall per atom | peak memory | log written |")
    print("|---|---|---|---|---|---|---|")
    for label, url in (("none", None), ("fake, loopback", model_url)):
        for atoms in counts:
            def work(scratch, repo, env):
                synth_repo.write_repository(repo, atoms, 5)
                wall, cpu, peak, _ = timed_init(binary, repo, env, atoms)
                print("| %d | %s | %.2f s | %.2f s | %.2f ms | %.0f MiB | %.1f MB |"
                      % (atoms, label, wall, cpu, 1000.0 * wall / atoms, peak,
                         folder_size(os.path.join(scratch, "logs")) / 1e6), flush=True)
            in_scratch(work, url)
    server.shutdown()


def main():
    args = sys.argv[1:]
    binary = args.pop(0) if args and not args[0].startswith("--") and not args[0].isdigit() else "build/ravik"
    mode = args.pop(0) if args and args[0] in MODES else None
    counts = [int(n) for n in args]
    if mode is None:
        spread(binary, counts or [250, 1000, 4000])
        return
    if not counts or (mode == "--reruns" and len(counts) != 2):
        sys.exit(__doc__)
    print("| run | calls | atoms | wall | CPU | wall per call | peak memory |")
    print("|---|---|---|---|---|---|---|")
    MODES[mode](binary, counts)


if __name__ == "__main__":
    main()
