#!/usr/bin/env python3
"""Times `ravik init` on synthetic repositories of growing size (run by hand).

For each atom count, a fresh repository (tools/synth_repo.py, 5 calls per file) and a fresh
workspace; `init` runs once with no model reachable and once against a fake model server on
loopback that answers every chat request at once. Prints wall time, CPU time, time per atom and
the size of the log written.

Usage: init_bench.py [RAVIK_BINARY] [ATOM COUNTS...]   (default build/ravik 250 1000 4000)
"""

import http.server
import json
import os
import resource
import shutil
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


def run_init(binary, atoms, model_url):
    scratch = tempfile.mkdtemp(prefix="ravik-init-bench-")
    try:
        repo = os.path.join(scratch, "repo")
        synth_repo.write_repository(repo, atoms, 5)
        env = dict(os.environ)
        env.update({"HOME": scratch, "WORKSPACE_ROOT": os.path.join(scratch, "workspace"),
                    "LOG_DIR": os.path.join(scratch, "logs"), "KEYS_FILE": os.path.join(scratch, "keys"),
                    "OLLAMA_HOST": "http://127.0.0.1:9", "NO_COLOR": "1"})
        env.pop("OPENAI_API_KEY", None)
        env["OPENAI_BASE_URL"] = model_url or "http://127.0.0.1:9/v1"
        if model_url:
            env["OPENAI_API_KEY"] = "bench-key"
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.perf_counter()
        result = subprocess.run([binary, "init", repo], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        wall = time.perf_counter() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if result.returncode != 0 or "Total atoms detected: %d" % atoms not in result.stdout:
            sys.exit("init failed on %d atoms:\n%s\n%s" % (atoms, result.stdout[-2000:], result.stderr[-2000:]))
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return wall, cpu, folder_size(os.path.join(scratch, "logs"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/ravik"
    counts = [int(n) for n in sys.argv[2:]] or [250, 1000, 4000]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    model_url = "http://127.0.0.1:%d/v1" % server.server_address[1]

    print("| atoms | model | init wall | CPU | wall per atom | log written |")
    print("|---|---|---|---|---|---|")
    for label, url in (("none", None), ("fake, loopback", model_url)):
        for atoms in counts:
            wall, cpu, log_bytes = run_init(binary, atoms, url)
            print("| %d | %s | %.2f s | %.2f s | %.2f ms | %.1f MB |"
                  % (atoms, label, wall, cpu, 1000.0 * wall / atoms, log_bytes / 1e6), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
