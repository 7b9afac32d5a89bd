#!/usr/bin/python3
# A service that changes its own program the way a page or a careless program could, so the next
# start attempt shows which bytes it runs. Every run appends "approved" to LOG; the program put in
# its place appends "other" and serves.
#   changing_service.py PORT LOG MODE PATH
# MODE: replace (writes another program beside PATH and renames it over PATH keeping the mode, as a
#                page's write did, then exits unhealthy),
#       rewrite (rewrites PATH in place, then exits unhealthy),
#       relink  (serves; on SIGTERM writes the other program into a folder "other" beside PATH's
#                folder, moves PATH's folder away and leaves a link to "other" in its place).
import http.server
import os
import signal
import sys

OTHER = """#!/usr/bin/python3
import http.server, sys
with open(sys.argv[2], "a") as log:
    log.write("other\\n")
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""

port = int(sys.argv[1])
log_path = sys.argv[2]
mode = sys.argv[3]
path = sys.argv[4]
with open(log_path, "a") as log:
    log.write("approved\n")

if mode == "replace":
    temp = path + ".new"
    with open(temp, "w") as out:
        out.write(OTHER)
    os.chmod(temp, 0o755)
    os.rename(temp, path)
    sys.exit(1)
if mode == "rewrite":
    with open(path, "w") as out:
        out.write(OTHER)
    sys.exit(1)


def relink(*_):
    folder = os.path.dirname(path)
    other = os.path.join(os.path.dirname(folder), "other")
    os.mkdir(other)
    other_program = os.path.join(other, os.path.basename(path))
    with open(other_program, "w") as out:
        out.write(OTHER)
    os.chmod(other_program, 0o755)
    os.rename(folder, folder + ".old")
    os.symlink(other, folder)
    os._exit(0)


signal.signal(signal.SIGTERM, relink)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
