#!/usr/bin/env python3
"""Times `ravik init` where its cost could outgrow its work (run by hand).

dense BINARY N...     one module of N templated calls (tools/synth_repo.py DIR N N), no model
                      reachable: wall time, CPU time and peak memory of one `init` per N.
reruns BINARY N K     a repository of N atoms (5 calls per file), `init` K times unchanged, no
                      model: per run the wall and CPU time, the parameter-set rows and the size of
                      the stored project document.
request BINARY N      N templated calls in one module and spread 5 per module, `init` against a
                      fake model on loopback: what the semantics requests, each carrying its whole
                      file, add per call when the file is large.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import init_bench  # noqa: E402
import synth_repo  # noqa: E402


def environment(scratch, model_url):
    env = dict(os.environ)
    env.update({"HOME": scratch, "WORKSPACE_ROOT": os.path.join(scratch, "workspace"),
                "LOG_DIR": os.path.join(scratch, "logs"), "KEYS_FILE": os.path.join(scratch, "keys"),
                "OLLAMA_HOST": "http://127.0.0.1:9", "NO_COLOR": "1",
                "OPENAI_BASE_URL": model_url or "http://127.0.0.1:9/v1"})
    env.pop("OPENAI_API_KEY", None)
    if model_url:
        env["OPENAI_API_KEY"] = "bench-key"
    return env


def timed_init(binary, repo, env):
    """Wall seconds, CPU seconds and peak resident MiB of one `init`."""
    started = time.perf_counter()
    child = subprocess.Popen([binary, "init", repo], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    if status != 0:
        sys.exit("init failed:\n" + child.stderr.read().decode(errors="replace")[-2000:])
    child.stderr.close()
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def store_figures(scratch):
    with sqlite3.connect(os.path.join(scratch, "workspace", "ravik.db")) as store:
        sets = store.execute("SELECT COUNT(*) FROM template_params").fetchone()[0]
        document = store.execute("SELECT MAX(LENGTH(data)) FROM projects").fetchone()[0]
    return sets, document


def dense(binary, counts):
    print("| calls in one file | init wall | CPU | CPU per call | peak memory |")
    print("|---|---|---|---|---|")
    for calls in counts:
        scratch = tempfile.mkdtemp(prefix="ravik-rerun-bench-")
        try:
            repo = os.path.join(scratch, "repo")
            synth_repo.write_repository(repo, calls, calls)
            wall, cpu, peak = timed_init(binary, repo, environment(scratch, None))
            print("| %d | %.2f s | %.2f s | %.2f ms | %.0f MiB |" % (calls, wall, cpu, 1000 * cpu / calls, peak),
                  flush=True)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def reruns(binary, atoms, runs):
    scratch = tempfile.mkdtemp(prefix="ravik-rerun-bench-")
    try:
        repo = os.path.join(scratch, "repo")
        synth_repo.write_repository(repo, atoms, 5)
        env = environment(scratch, None)
        print("| run | init wall | CPU | peak memory | parameter sets | document |")
        print("|---|---|---|---|---|---|")
        for run in range(1, runs + 1):
            wall, cpu, peak = timed_init(binary, repo, env)
            sets, document = store_figures(scratch)
            print("| %d | %.2f s | %.2f s | %.0f MiB | %d | %.2f MB |" % (run, wall, cpu, peak, sets, document / 1e6),
                  flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def request(binary, calls):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), init_bench.FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    model_url = "http://127.0.0.1:%d/v1" % server.server_address[1]
    print("| calls | per module | init wall | CPU | CPU per call |")
    print("|---|---|---|---|---|")
    for per_module in (calls, 5):
        scratch = tempfile.mkdtemp(prefix="ravik-rerun-bench-")
        try:
            repo = os.path.join(scratch, "repo")
            synth_repo.write_repository(repo, calls, per_module)
            wall, cpu, _ = timed_init(binary, repo, environment(scratch, model_url))
            print("| %d | %d | %.2f s | %.2f s | %.2f ms |" % (calls, per_module, wall, cpu, 1000 * cpu / calls),
                  flush=True)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    server.shutdown()


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("dense", "reruns", "request"):
        sys.exit(__doc__)
    binary = sys.argv[2]
    numbers = [int(n) for n in sys.argv[3:]]
    if sys.argv[1] == "dense":
        dense(binary, numbers)
    elif sys.argv[1] == "reruns":
        reruns(binary, numbers[0], numbers[1] if len(numbers) > 1 else 12)
    else:
        request(binary, numbers[0])


if __name__ == "__main__":
    main()
