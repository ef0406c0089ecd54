#!/usr/bin/python3
"""A small HTTP server for the updater's tests: GET /download/<name> answers
with the bytes of <dir>/<name>; a name "status-NNN" answers NNN. Prints the
port on its first line, then serves until killed."""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        if not self.path.startswith("/download/") or name.startswith("."):
            return self._answer(404, b"not found\n")
        if name.startswith("status-"):
            return self._answer(int(name[7:10]), b"no\n")
        try:
            with open(os.path.join(sys.argv[1], name), "rb") as f:
                body = f.read()
        except OSError:
            return self._answer(404, b"not found\n")
        self._answer(200, body)

    def _answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
