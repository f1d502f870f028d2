"""Sends the example programs' connections to the Ollama port to the test's own fake server.

The programs name http://localhost:11434 literally, and that port may belong to a real server on
the machine running the tests. The interpreter imports this module at start-up when its folder is
on PYTHONPATH; from then on every look-up of a loopback name or address at port 11434 answers with
127.0.0.1 and the port named in PLANT_APP_OLLAMA_PORT, read at each look-up so that one process can
serve several tests. Every connection the standard library and `requests` open goes through this
look-up first. Without the variable nothing changes.
"""

import os
import socket

OLLAMA_PORT = 11434
PORT_VARIABLE = "PLANT_APP_OLLAMA_PORT"
LOOPBACK_NAMES = {"localhost", "127.0.0.1", "::1"}


def install():
    if getattr(socket.getaddrinfo, "redirects_ollama_port", False):
        return
    original = socket.getaddrinfo

    def getaddrinfo(host, port, *args, **kwargs):
        target = os.environ.get(PORT_VARIABLE)
        if target and host in LOOPBACK_NAMES and str(port) == str(OLLAMA_PORT):
            return original("127.0.0.1", int(target), *args, **kwargs)
        return original(host, port, *args, **kwargs)

    getaddrinfo.redirects_ollama_port = True
    socket.getaddrinfo = getaddrinfo


install()
