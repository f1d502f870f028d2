"""Test scaffolding for the plant-care example programs.

A fake Ollama server on a port of its own, a fake `ollama` command first on PATH, and a temporary
copy of the programs to run them in. The programs name localhost:11434 literally, and a real server
may hold that port; the start-up hook in `ollama_port/` sends their connections to the port of the
test's server instead, in the programs run as children and in this process alike.
"""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path
from unittest import mock

APP_DIR = Path(__file__).resolve().parents[3] / "ravik" / "ravik_repos" / "plant_instructions"
PROGRAMS = ("sprout_advisor", "benchmark")
REDIRECT_DIR = Path(__file__).resolve().parent / "ollama_port"
LOOPBACK = "127.0.0.1"
PROCESS_TIMEOUT_SECONDS = 60
TIMESTAMP_PATTERN = r"\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}"


@dataclass
class Reply:
    """What the fake server answers: `body` as JSON, or `raw` text, or nothing at all (`drop`)."""
    status: int = 200
    body: object = None
    raw: str = None
    drop: bool = False


def models(*names):
    return Reply(body={"models": [{"name": name} for name in names]})


@dataclass
class Request:
    method: str
    path: str
    raw_body: str

    @property
    def body(self):
        return json.loads(self.raw_body) if self.raw_body else None

    @property
    def body_items(self):
        """The JSON body as (key, value) pairs in the order they were sent."""
        return json.loads(self.raw_body, object_pairs_hook=list)

    def __str__(self):
        return f"{self.method} {self.path}"


class _Handler(BaseHTTPRequestHandler):
    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        request = Request(self.command, self.path, self.rfile.read(length).decode("utf-8"))
        reply = self.server.fake.answer(request)
        if reply.drop:
            return  # the server closes the connection without a word
        payload = (reply.raw if reply.raw is not None else json.dumps(reply.body)).encode("utf-8")
        self.send_response(reply.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = _serve
    do_POST = _serve

    def log_message(self, format, *args):
        pass


class FakeOllama:
    """Answers each (method, path) with a Reply, or with a function of the Request giving one."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self._server = None
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    def start(self):
        self._server = HTTPServer((LOOPBACK, 0), _Handler)
        self._server.fake = self
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def reset(self):
        self.routes.clear()
        self.requests.clear()

    def on(self, method, path, reply):
        self.routes[(method, path)] = reply

    def answer(self, request):
        self.requests.append(request)
        reply = self.routes.get((request.method, request.path), Reply(404, {"error": "not found"}))
        return reply(request) if callable(reply) else reply

    def calls(self):
        return [str(request) for request in self.requests]

    def posts(self):
        return [request for request in self.requests if request.method == "POST"]


def _load_redirect():
    """The start-up hook of the programs, installed in this process too for in-process runs."""
    module_source = importlib.util.spec_from_file_location("ollama_port_redirect", REDIRECT_DIR / "sitecustomize.py")
    module = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(module)
    return module


_redirect = _load_redirect()


def load_program(path):
    """Loads an extension-less program file as a fresh module, not registered in sys.modules."""
    loader = importlib.machinery.SourceFileLoader(path.name, str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(path.name, loader))
    loader.exec_module(module)
    return module


class Sandbox:
    """A temporary copy of the programs, with a bin folder that is the whole PATH of every run.

    The bin folder holds `python3` (this interpreter, so the programs' `env python3` finds the one
    with `requests`) and, once installed, the fake `ollama` command.
    """

    def __init__(self):
        self._temp = tempfile.TemporaryDirectory()
        self.root = Path(self._temp.name)
        self.app = self.root / "app"
        self.app.mkdir()
        for name in PROGRAMS:
            shutil.copy2(APP_DIR / name, self.app / name)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        (self.bin / "python3").symlink_to(sys.executable)
        self.ollama_log = self.root / "ollama_calls.jsonl"
        # No proxy may stand between the programs and the fake server, and output must be buffered
        # as in any piped run, so that the order of the programs' and their children's lines is real.
        self.env = {key: value for key, value in os.environ.items()
                    if not key.lower().endswith("_proxy") and key != "PYTHONUNBUFFERED"}
        self.env["PATH"] = str(self.bin)
        self.env["PYTHONPATH"] = os.pathsep.join(
            filter(None, [str(REDIRECT_DIR), os.environ.get("PYTHONPATH")]))
        self._workdirs = 0

    def close(self):
        self._temp.cleanup()

    @property
    def marker(self):
        return self.app / ".tinyllama_available"

    def new_workdir(self):
        self._workdirs += 1
        folder = self.root / f"work{self._workdirs}"
        folder.mkdir()
        return folder

    def install_ollama(self, exit_status):
        script = self.bin / "ollama"
        script.write_text(
            f"#!{sys.executable}\n"
            "import json, sys\n"
            f"with open({str(self.ollama_log)!r}, 'a') as log:\n"
            "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
            "print('pulling manifest')\n"
            f"sys.exit({exit_status})\n")
        script.chmod(0o755)

    def ollama_calls(self):
        if not self.ollama_log.exists():
            return []
        return [json.loads(line) for line in self.ollama_log.read_text().splitlines()]

    def write(self, relative_path, content, folder=None):
        path = (folder or self.app) / relative_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
        return path

    def run(self, program, *args, stdin="", cwd=None):
        return subprocess.run([str(self.app / program), *args], cwd=cwd or self.app, env=self.env,
                              input=stdin, capture_output=True, text=True, timeout=PROCESS_TIMEOUT_SECONDS)

    @contextlib.contextmanager
    def inside(self):
        """Runs in-process code as the programs run: in the app folder, with the sandbox's PATH.

        Yields the buffer that collects what is printed meanwhile.
        """
        previous = os.getcwd()
        output = io.StringIO()
        with mock.patch.dict(os.environ, self.env, clear=True), contextlib.redirect_stdout(output):
            os.chdir(self.app)
            try:
                yield output
            finally:
                os.chdir(previous)


class SandboxTestCase(unittest.TestCase):
    """Runs each test in a fresh sandbox whose Ollama connections go to `ollama_port`."""

    ollama_port = None

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        self.sandbox.env[_redirect.PORT_VARIABLE] = str(self.ollama_port)

    def assertLines(self, text, expected):
        """Compares text line by line; an expected entry may be a pattern that the line must fully match."""
        actual = text.splitlines()
        for number, (line, wanted) in enumerate(zip(actual, expected), start=1):
            if isinstance(wanted, re.Pattern):
                self.assertTrue(wanted.fullmatch(line), f"line {number} {line!r} does not fully match {wanted.pattern!r}")
            else:
                self.assertEqual(line, wanted, f"line {number} of:\n{text}")
        self.assertEqual(len(actual), len(expected), f"line count of:\n{text}")


class FakeOllamaTestCase(SandboxTestCase):
    """One fake server per test class, emptied before every test."""

    @classmethod
    def setUpClass(cls):
        cls.ollama = FakeOllama()
        cls.ollama.start()
        cls.addClassCleanup(cls.ollama.stop)
        cls.ollama_port = cls.ollama.port

    def setUp(self):
        super().setUp()
        self.ollama.reset()


class StoppedServerTestCase(SandboxTestCase):
    """Nothing listens on the port the programs reach, so every request is refused.

    The port stays bound without listening for the whole class: the kernel refuses connections to
    it, and no other process can start listening there meanwhile.
    """

    @classmethod
    def setUpClass(cls):
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.addClassCleanup(closed.close)
        closed.bind((LOOPBACK, 0))
        cls.ollama_port = closed.getsockname()[1]
