"""Update downloads on the dev server's own port: GET /download/<name>
answers with the bytes set for that name, or with a bare status.

    server.downloads.put("tolvex-agent-linux-amd64", data)
    server.downloads.status("broken", 503)
    server.downloads.requests()   # names asked for, in order

Threads: put/status/requests from any thread; answer() on the server's
loop thread."""
import threading
import urllib.parse

PREFIX = "/download/"


class Downloads:
    def __init__(self):
        self._lock = threading.Lock()
        self._files = {}
        self._requests = []

    def put(self, name: str, data: bytes) -> None:
        with self._lock:
            self._files[name] = (200, bytes(data))

    def status(self, name: str, status: int) -> None:
        with self._lock:
            self._files[name] = (status, b"no\n")

    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def handles(self, path: str) -> bool:
        return urllib.parse.urlsplit(path).path.startswith(PREFIX)

    def answer(self, path: str) -> bytes:
        name = urllib.parse.urlsplit(path).path[len(PREFIX):]
        with self._lock:
            self._requests.append(name)
            status, body = self._files.get(name, (404, b"not found\n"))
        reason = {200: "OK", 404: "Not Found", 503: "Service Unavailable"}.get(status, "Status")
        head = (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
                f"Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
        return head.encode() + body
