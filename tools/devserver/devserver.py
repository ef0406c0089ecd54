#!/usr/bin/python3
"""Starts the dev server on a loopback address with a technician console.

    /usr/bin/python3 tools/devserver/devserver.py --port 8765 --key KEY

Without --key a random key is made and printed. Ctrl+D or "quit" stops it.
"""
import argparse
import json
import os
import secrets
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tolvexdev import protocol  # noqa: E402
from tolvexdev.console import Console  # noqa: E402
from tolvexdev.server import DevServer, DevServerError  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local dev server for tolvex-agent (loopback only).")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--port", type=int, default=8765, help="TCP port (0: any free port)")
    p.add_argument("--key", action="append", default=[], metavar="KEY",
                   help="device key to accept (repeatable); a random one when none is given")
    p.add_argument("--path", default=protocol.DEFAULT_PATH, help="WebSocket path")
    p.add_argument("--tls-cert", help="PEM certificate chain: serve TLS (wss)")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    p.add_argument("--hello", default=None, metavar="JSON", help="result object of hello answers")
    p.add_argument("--reject", choices=protocol.REJECT_MODES, help="refuse every key in this form")
    p.add_argument("--no-console", action="store_true",
                   help="no REPL: print events until interrupted")
    return p.parse_args(argv)


def banner(server, keys, generated):
    lines = [f"tolvex dev server listening on {server.url}"]
    if generated:
        lines.append(f"  generated device key: {keys[0]}")
    else:
        lines.append(f"  accepting {len(keys)} device key(s): "
                     + ", ".join(protocol.key_hint(k) for k in keys))
    lines += [
        "  to connect an agent: build it with",
        f"      -DTOLVEX_DEFAULT_SERVER={server.origin}",
        "  (or give it a signed marker naming that address), then start it with the key:",
        "      TOLVEX_AGENT_KEY=<key> <build dir>/tolvex-agent",
        "  type help for the commands; quit or Ctrl+D stops the server",
    ]
    return "\n".join(lines)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        sys.exit("--tls-cert and --tls-key go together")
    keys, generated = list(args.key), False
    if not keys:
        keys, generated = [secrets.token_urlsafe(24)], True
    console_box = []
    try:
        server = DevServer(keys, host=args.host, port=args.port, path=args.path,
                           certfile=args.tls_cert, keyfile=args.tls_key,
                           on_event=lambda e: console_box[0].on_event(e) if console_box else None)
        if args.hello:
            server.set_hello_answer(result=json.loads(args.hello))
        if args.reject:
            server.reject_key(args.reject)
        server.start()
    except (OSError, ValueError, DevServerError) as exc:
        sys.exit(f"cannot start: {exc}")
    console = Console(server)
    console_box.append(console)
    try:
        console.say(banner(server, keys, generated))
        if args.no_console:
            stop = threading.Event()
            signal.signal(signal.SIGTERM, lambda *_: stop.set())
            try:
                stop.wait()
            except KeyboardInterrupt:
                pass
        else:
            try:
                console.run()
            except KeyboardInterrupt:
                pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
