#!/usr/bin/python3
"""Pairing benchmarks, each judged with a verdict that can fail:

claim     A claim round trip over TLS through the agent's pairing client
          (pair_claim_bench: connection, handshake, POST, checked answer)
          against the same POST with curl (its own time_total), both to a
          local nginx answering the claim. Each round runs both back to
          back; the ratio is the median of the per-round ratios of medians.
          Verdict: agent / curl at most 1.5.
question  The real agent (Release) in a terminal, waiting with its own code
          shown; the technician accepts on the dev server; time from the
          moment the server writes the accepted poll answer to the moment
          the consent question is on the terminal. Each round is refused
          with "n", which brings a new code for the next round. Peer: a
          bare Python client long-polling an offer of its own on the same
          server, timed from the same kind of answer to its receipt.
          Verdict: median below 200 ms.
idle      CPU of the agent waiting for a technician (own code shown, long
          polls every 10 s, console input on), from the per-thread
          schedstat of /proc over windows; peer: a Python loop doing the
          same long polls. Verdict: the agent's median at most 0.1 % of one
          core.

Every row is printed with the 1-minute load average it was taken under.
"""
import argparse
import http.client
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys

from verdict import verdict  # bench/scripts is the script's own directory
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools" / "devserver"))
from netfixtures import Pki, free_port, namespace_cmd, wait_port  # noqa: E402

CLAIM_TARGET = 1.5
QUESTION_TARGET_MS = 200.0
IDLE_TARGET_PCT = 0.1
CLAIM_ANSWER = '{"secret":"abcdefghijklmnopqrstuvwxyz012345","username":"Bench Tech"}'
CLAIM_BODY = '{"code":"123456789","device_id":"987654321","name":"bench-pc"}'
OWN_CODE = re.compile(r"这台电脑的协助码:  (\d{3}) (\d{3}) (\d{3})")
QUESTION = "请求协助这台电脑，是否同意？"


def load1():
    return float(pathlib.Path("/proc/loadavg").read_text().split()[0])


# ---------------------------------------------------------------- claim

def start_nginx(d, chain, key):
    (d / "logs").mkdir(parents=True)
    (d / "tmp").mkdir()
    port = free_port()
    (d / "nginx.conf").write_text(f"""daemon off;
user root;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp;
  proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp;
  scgi_temp_path {d}/tmp;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    location = /api/pair/claim {{ default_type application/json; return 200 '{CLAIM_ANSWER}'; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(d), "-c", str(d / "nginx.conf")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if not wait_port(port):
        proc.kill()
        raise SystemExit("nginx did not start: " + (d / "logs" / "error.log").read_text())
    return proc, port


def claim(args):
    if os.geteuid() != 0 or shutil.which("nginx") is None or shutil.which("curl") is None:
        raise SystemExit("needs root, nginx and curl")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tolvex-pair-bench."))
    proc = None
    try:
        pki = Pki(tmp / "pki")
        chain, key = pki.write_server_files(pki.server(ips=["127.0.0.1"]), "nginx")
        bundle = pki.write_bundle()
        proc, port = start_nginx(tmp / "nginx", chain, key)
        url = f"https://127.0.0.1:{port}/api/pair/claim"

        def agent_round(n):
            out = subprocess.run(namespace_cmd([args.bench, "127.0.0.1", str(port), str(n)], bundle=bundle),
                                 capture_output=True, text=True, timeout=300)
            if out.returncode != 0:
                raise SystemExit(f"pair_claim_bench failed: {out.stdout}{out.stderr}")
            return [float(line.split()[1]) for line in out.stdout.splitlines() if line.startswith("seconds ")]

        def curl_once():
            out = subprocess.run(["curl", "-sS", "--cacert", bundle, "-X", "POST", "-H", "Content-Type: application/json",
                                  "-H", "Connection: close", "--data", CLAIM_BODY, "-o", "/dev/null",
                                  "-w", "%{http_code} %{time_total}", url], capture_output=True, text=True, timeout=60)
            code, _, seconds = out.stdout.partition(" ")
            if out.returncode != 0 or code != "200":
                raise SystemExit(f"curl failed: {out.stdout}{out.stderr}")
            return float(seconds)

        agent_round(3)  # warm-up: page cache, nginx worker
        curl_once()
        rows = []
        for _ in range(args.rounds):
            a = statistics.median(agent_round(args.per_round))
            c = statistics.median(curl_once() for _ in range(args.per_round))
            rows.append((a, c, load1()))
    finally:
        if proc:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"Claim round trip over TLS to nginx on loopback: {args.rounds} rounds of {args.per_round} claims each")
    print(f"{'round':>5} {'agent ms':>9} {'curl ms':>8} {'ratio':>6} {'load 1m':>8}")
    for i, (a, c, load) in enumerate(rows, 1):
        print(f"{i:5d} {a * 1000:9.2f} {c * 1000:8.2f} {a / c:6.2f} {load:8.2f}")
    ratio = statistics.median(a / c for a, c, _ in rows)
    ok = ratio <= CLAIM_TARGET
    print(f"{'MET' if ok else 'MISSED'}  claim: agent / curl = {ratio:.2f} (at most {CLAIM_TARGET})")
    verdict("pairing claim round trip over TLS (median of rounds)",
            f"{statistics.median(a for a, _, _ in rows) * 1000:.2f} ms", f"curl {statistics.median(c for _, c, _ in rows) * 1000:.2f} ms",
            f"{ratio:.2f}", f"<= {CLAIM_TARGET}", ok)
    return 0 if ok else 1


# ---------------------------------------------------------------- the agent in a terminal

class Terminal:
    """The agent in a pty; a reader thread keeps the text with the time each
    piece arrived."""

    def __init__(self, argv, env, cwd):
        import pexpect
        self.child = pexpect.spawn(argv[0], argv[1:], env=env, cwd=cwd, dimensions=(50, 240), encoding="utf-8",
                                   codec_errors="replace")
        self.text = ""
        self.times = []  # (length of text after the piece, arrival time)
        self.cond = threading.Condition()
        self.done = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        import pexpect
        while True:
            try:
                chunk = self.child.read_nonblocking(65536, timeout=0.5)
            except pexpect.TIMEOUT:
                continue
            except (pexpect.EOF, OSError):
                with self.cond:
                    self.done = True
                    self.cond.notify_all()
                return
            now = time.monotonic()
            with self.cond:
                self.text += chunk
                self.times.append((len(self.text), now))
                self.cond.notify_all()

    def wait(self, pattern, start, timeout=30.0):
        """The first match of pattern at or after start, and the time the
        piece that completed it arrived."""
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        with self.cond:
            deadline = time.monotonic() + timeout
            while True:
                found = regex.search(self.text, start)
                if found:
                    arrived = next(t for end, t in self.times if end >= found.end())
                    return found, arrived
                if self.done or time.monotonic() >= deadline:
                    raise SystemExit(f"not shown: {regex.pattern!r}; the agent showed:\n{self.text[-2000:]}")
                self.cond.wait(0.2)

    def send(self, line):
        self.child.sendline(line)

    def close(self):
        if self.child.isalive():
            self.child.kill(15)
            for _ in range(50):
                if not self.child.isalive():
                    break
                time.sleep(0.1)
        self.child.close(force=True)


def start_agent(agent_bin, server, tmp):
    home = tmp / "home"
    home.mkdir(parents=True)
    program = tmp / "tolvex-agent"
    subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "sign-marker"), "sign", "--key",
                    str(ROOT / "tests" / "data" / "marker-test-key.pem"), "--server", server.url, agent_bin,
                    str(program)], check=True, stdout=subprocess.DEVNULL, timeout=60)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TOLVEX_") and k.lower() not in ("https_proxy", "http_proxy", "no_proxy")}
    env.update(HOME=str(home), TERM="xterm")
    return Terminal([str(program)], env, str(home))


class AnswerClock:
    """Times at which the dev server wrote a 200 answer to a poll of an
    offer (the event comes just before the bytes are written)."""

    def __init__(self):
        self.cond = threading.Condition()
        self.answers = []  # (token tail, time)

    def on_event(self, event):
        if event.kind == "pairing" and event.text.startswith("GET /api/pair/offers/...") and \
                event.text.endswith("-> 200"):
            tail = event.text[len("GET /api/pair/offers/..."):].split("?")[0]
            with self.cond:
                self.answers.append((tail, time.monotonic()))
                self.cond.notify_all()

    def last(self, tail, since, until, timeout=30.0):
        """The last answer for that offer between since and until: the
        acceptance (a held poll that timed out just before it is earlier)."""
        with self.cond:
            deadline = time.monotonic() + timeout
            while True:
                found = [at for t, at in self.answers if t == tail and since <= at <= until]
                if found:
                    return found[-1]
                if time.monotonic() >= deadline:
                    raise SystemExit("the server wrote no answer for that offer")
                self.cond.wait(0.2)


def api(server, method, path, body=None, timeout=30.0):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    try:
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json", "Connection": "close"})
        answer = conn.getresponse()
        return answer.status, json.loads(answer.read() or b"null")
    finally:
        conn.close()


def peer_latency(server, clock):
    """A bare client's long poll of its own offer, accepted meanwhile: time
    from the server's answer to its receipt."""
    status, offer = api(server, "POST", "/api/pair/offers", {"device_id": "123123123", "name": "peer"})
    assert status == 201, offer
    received = {}

    def poll():
        api(server, "GET", f"/api/pair/offers/{offer['token']}?wait=10")
        received["at"] = time.monotonic()

    t = threading.Thread(target=poll)
    since = time.monotonic()
    t.start()
    time.sleep(0.3)  # the poll is held by now
    server.pairing.accept(offer["code"], tech="Peer")
    t.join(30)
    return received["at"] - clock.last(offer["token"][-4:], since, received["at"])


def question(args):
    from tolvexdev.server import DevServer
    clock = AnswerClock()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tolvex-pair-bench."))
    server = DevServer(["unused-key"], host="127.0.0.1", port=0, on_event=clock.on_event).start()
    term = None
    rows = []
    try:
        term = start_agent(args.agent, server, tmp)
        at = 0
        for _ in range(args.rounds + 1):  # the first round warms up
            found, _ = term.wait(OWN_CODE, at, timeout=60.0)
            at = found.end()
            code = "".join(found.groups())
            offer = server.pairing.wait_offer()
            assert offer.code == code
            time.sleep(0.5)  # the agent's poll is held by now
            since = time.monotonic()
            server.pairing.accept(code, tech="Bench")
            found, shown = term.wait(QUESTION, at)
            at = found.end()
            answered = clock.last(offer.token[-4:], since, shown)
            agent_ms = (shown - answered) * 1000
            peer_ms = peer_latency(server, clock) * 1000
            rows.append((agent_ms, peer_ms, load1()))
            term.send("n")
            found, _ = term.wait("已拒绝。需要的话可以重新开始。", at)
            at = found.end()
    finally:
        if term:
            term.close()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    rows = rows[1:]
    print(f"Technician accepts -> question on the terminal: {len(rows)} rounds (after one warm-up)")
    print(f"{'round':>5} {'agent ms':>9} {'bare client ms':>15} {'load 1m':>8}")
    for i, (a, p, load) in enumerate(rows, 1):
        print(f"{i:5d} {a:9.1f} {p:15.1f} {load:8.2f}")
    median = statistics.median(a for a, _, _ in rows)
    ok = median < QUESTION_TARGET_MS
    print(f"{'MET' if ok else 'MISSED'}  question shown {median:.1f} ms after the server's answer (median; "
          f"under {QUESTION_TARGET_MS:.0f} ms); a bare client receives it after "
          f"{statistics.median(p for _, p, _ in rows):.1f} ms")
    verdict("technician accepts -> question on screen", f"{median:.1f} ms",
            f"bare client {statistics.median(p for _, p, _ in rows):.1f} ms", "-",
            f"< {QUESTION_TARGET_MS:.0f} ms", ok)
    return 0 if ok else 1


# ---------------------------------------------------------------- idle

def cpu_seconds(pid):
    """Time on CPU of every thread of pid, from schedstat (nanoseconds)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(pathlib.Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
        except (OSError, IndexError):
            pass  # a thread that ended between the listing and the read
    return total / 1e9


PEER = """
import http.client, json, sys
port = int(sys.argv[1])
def api(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body=json.dumps(body) if body else None,
              headers={"Content-Type": "application/json", "Connection": "close"})
    r = c.getresponse(); data = json.loads(r.read() or b"null"); c.close(); return data
offer = api("POST", "/api/pair/offers", {"device_id": "321321321", "name": "peer"})
while True:
    api("GET", "/api/pair/offers/%s?wait=10" % offer["token"])
"""


def idle(args):
    from tolvexdev.server import DevServer
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tolvex-pair-bench."))
    server = DevServer(["unused-key"], host="127.0.0.1", port=0).start()
    server.pairing.offer_lifetime = 86400  # one code for the whole run
    term = peer = None
    try:
        term = start_agent(args.agent, server, tmp)
        term.wait(OWN_CODE, 0, timeout=60.0)
        peer = subprocess.Popen(["/usr/bin/python3", "-c", PEER, str(server.port)])
        time.sleep(args.settle)
        pids = {"agent": term.child.pid, "python long-poll loop": peer.pid}
        windows = {name: [] for name in pids}
        loads = []
        length = args.seconds / args.windows
        for _ in range(args.windows):
            before = {name: cpu_seconds(pid) for name, pid in pids.items()}
            time.sleep(length)
            for name, pid in pids.items():
                windows[name].append(100 * (cpu_seconds(pid) - before[name]) / length)
            loads.append(load1())
        polls = len(server.pairing.requests("GET", "/api/pair/offers/"))
    finally:
        if peer:
            peer.terminate()
            peer.wait(10)
        if term:
            term.close()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"Waiting for a technician: {args.windows} windows of {length:.0f} s after {args.settle} s of settling "
          f"({polls} long polls answered in all)")
    print(f"{'window':>6} " + " ".join(f"{name + ' CPU %':>26}" for name in pids) + f" {'load 1m':>8}")
    for i in range(args.windows):
        print(f"{i + 1:6d} " + " ".join(f"{windows[name][i]:26.4f}" for name in pids) + f" {loads[i]:8.2f}")
    median = statistics.median(windows["agent"])
    peer_median = statistics.median(windows["python long-poll loop"])
    ok = median <= IDLE_TARGET_PCT
    print(f"{'MET' if ok else 'MISSED'}  agent waiting: {median:.4f} % of one core (median; at most "
          f"{IDLE_TARGET_PCT} %); the Python loop doing the same polls: {peer_median:.4f} %"
          + (f" (agent / loop {median / peer_median:.2f})" if peer_median > 0 else ""))
    verdict("CPU while waiting for a technician", f"{median:.4f} %", f"python loop {peer_median:.4f} %",
            f"{median / peer_median:.2f}" if peer_median > 0 else "-", f"<= {IDLE_TARGET_PCT} %", ok)
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    c = sub.add_parser("claim")
    c.add_argument("--bench", required=True)
    c.add_argument("--rounds", type=int, default=5)
    c.add_argument("--per-round", type=int, default=20)
    q = sub.add_parser("question")
    q.add_argument("--agent", required=True)
    q.add_argument("--rounds", type=int, default=10)
    i = sub.add_parser("idle")
    i.add_argument("--agent", required=True)
    i.add_argument("--seconds", type=float, default=120)
    i.add_argument("--windows", type=int, default=4)
    i.add_argument("--settle", type=float, default=5)
    args = ap.parse_args()
    return {"claim": claim, "question": question, "idle": idle}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
