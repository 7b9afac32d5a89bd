#!/usr/bin/python3
# A tiny local service for the service tests: answers GET on 127.0.0.1:PORT and starts a helper
# child of its own, so the tests can check that stopping ends the whole tree.
#   tiny_service.py PORT PIDFILE MODE
# MODE: ok (200 on every path), notfound (404 everywhere), stubborn (ignores SIGTERM),
#       escape (the helper leaves the process group through a new session),
#       deep (also a chain of 100 processes, each in a session of its own and ignoring SIGTERM,
#             their pids appended to PIDFILE.chain),
#       held (on SIGTERM waits until PIDFILE.release exists, then exits).
import http.server
import os
import signal
import subprocess
import sys
import time

port = int(sys.argv[1])
pidfile = sys.argv[2]
mode = sys.argv[3] if len(sys.argv) > 3 else "ok"

if mode == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

helper = subprocess.Popen(
    [sys.executable, "-c", "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)"],
    start_new_session=(mode == "escape"),
)
with open(pidfile, "a") as out:
    out.write("%d %d\n" % (os.getpid(), helper.pid))

if mode == "deep" and os.fork() == 0:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for level in range(100):
        os.setsid()
        with open(pidfile + ".chain", "a") as out:
            out.write("%d\n" % os.getpid())
        if level == 99 or os.fork() != 0:
            break
    while True:
        signal.pause()

if mode == "held":

    def hold(*_):
        while not os.path.exists(pidfile + ".release"):
            time.sleep(0.02)
        os._exit(0)

    signal.signal(signal.SIGTERM, hold)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status = 404 if mode == "notfound" else 200
        body = ("%s %s" % (status, self.path)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
