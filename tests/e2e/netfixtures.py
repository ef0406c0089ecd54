"""Network peers and trust set-ups for end-to-end tests, all on loopback.

- Certificates: `Pki` makes a throw-away root CA and issues intermediates and
  server certificates (ECDSA P-256) with exactly the names, validity and
  extensions a test wants.
- `TlsServer`: a real TLS server (Python `ssl`) on 127.0.0.1 that answers one
  line per connection with "pong:" and the line.
- `Tinyproxy`: Debian's tinyproxy in the foreground, optionally with Basic
  authentication, allowed to CONNECT to the given ports.
- `namespace_cmd`: a command line that runs a program in a private mount
  namespace where test files are bind-mounted over system ones (the CA bundle,
  /etc/hosts, /etc/nsswitch.conf), so the real binary trusts a test CA and
  resolves test names without any switch in the product.
"""
import datetime
import ipaddress
import os
import pathlib
import shlex
import shutil
import socket
import ssl
import subprocess
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Every path the agent looks for a system bundle in, in its order.
SYSTEM_BUNDLE_PATHS = (
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


class Issued:
    """A certificate with its key; `chain` lists the certificates a server
    sends after it (intermediates)."""

    def __init__(self, cert, key, chain=()):
        self.cert, self.key, self.chain = cert, key, list(chain)

    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def key_pem(self):
        return self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())


class Pki:
    """A throw-away certificate authority writing its files under `directory`."""

    def __init__(self, directory, name="Tolvex Test Root"):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.root = self._make(name, issuer=None, ca=True)

    def _make(self, common_name, issuer, ca, dns=(), ips=(), with_san=True, not_before=None,
              not_after=None, name_constraints=None, critical_constraints=True):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        signer = issuer or Issued(None, key)
        issuer_name = issuer.cert.subject if issuer else subject
        b = (x509.CertificateBuilder()
             .subject_name(subject)
             .issuer_name(issuer_name)
             .public_key(key.public_key())
             .serial_number(x509.random_serial_number())
             .not_valid_before(not_before or _now() - datetime.timedelta(days=1))
             .not_valid_after(not_after or _now() + datetime.timedelta(days=30)))
        if ca:
            b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            b = b.add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                              content_commitment=False, key_encipherment=False,
                                              data_encipherment=False, key_agreement=False,
                                              encipher_only=False, decipher_only=False), critical=True)
        else:
            b = b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
            if with_san:
                b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
        if name_constraints is not None:
            permitted = [x509.DNSName(d) for d in name_constraints]
            b = b.add_extension(x509.NameConstraints(permitted_subtrees=permitted, excluded_subtrees=None),
                                critical=critical_constraints)
        cert = b.sign(signer.key, hashes.SHA256())
        chain = ([issuer.cert] + issuer.chain) if issuer and issuer is not self.root else []
        return Issued(cert, key, chain)

    def intermediate(self, name="Tolvex Test Intermediate", name_constraints=None, critical=True):
        return self._make(name, issuer=self.root, ca=True, name_constraints=name_constraints,
                          critical_constraints=critical)

    def server(self, common_name="server", dns=(), ips=(), with_san=True, issuer=None, expired=False):
        kwargs = {}
        if expired:
            kwargs = {"not_before": _now() - datetime.timedelta(days=30),
                      "not_after": _now() - datetime.timedelta(days=1)}
        return self._make(common_name, issuer=issuer or self.root, ca=False, dns=dns, ips=ips,
                          with_san=with_san, **kwargs)

    def write_server_files(self, issued, stem):
        """Writes the chain file (leaf first) and the key; returns both paths."""
        chain = self.dir / f"{stem}-chain.pem"
        key = self.dir / f"{stem}-key.pem"
        chain.write_bytes(issued.pem() + b"".join(c.public_bytes(serialization.Encoding.PEM)
                                                  for c in issued.chain))
        key.write_bytes(issued.key_pem())
        return str(chain), str(key)

    def write_bundle(self, name="bundle.pem", extra=b""):
        """A CA bundle holding this root (plus any extra PEM bytes)."""
        path = self.dir / name
        path.write_bytes(self.root.pem() + extra)
        return str(path)


class TlsServer:
    """A TLS server on 127.0.0.1 with the given chain and key. Each connection
    gets one answer: "pong:" and the first line it sends; with echo=True it
    echoes everything until the client closes. `server_names` records the SNI
    each client sent."""

    def __init__(self, chain_file, key_file, echo=False):
        self.echo = echo
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(chain_file, key_file)
        self.server_names = []
        self.ctx.sni_callback = lambda sock, name, ctx: self.server_names.append(name) and None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        conn.settimeout(10)
        try:
            with self.ctx.wrap_socket(conn, server_side=True) as tls:
                if self.echo:
                    while True:
                        part = tls.recv(65536)
                        if not part:
                            return
                        tls.sendall(part)
                line = b""
                while not line.endswith(b"\n"):
                    part = tls.recv(1024)
                    if not part:
                        return
                    line += part
                tls.sendall(b"pong:" + line)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SilentServer:
    """Accepts TCP connections on 127.0.0.1 and never says anything."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(proc, grace=10):
    """Terminates a process that still runs, killing it after the grace time."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_nginx(directory, ports, stdout=subprocess.DEVNULL):
    """Runs `nginx -p DIR -c DIR/nginx.conf` (the configuration says `daemon
    off`) and waits until it listens on every port; a start that fails is
    stopped and raised with nginx's error log."""
    directory = pathlib.Path(directory)
    proc = subprocess.Popen(["nginx", "-p", str(directory), "-c", str(directory / "nginx.conf")],
                            stdout=stdout, stderr=subprocess.STDOUT)
    if not all(wait_port(port) for port in ports):
        stop_process(proc)
        raise RuntimeError("nginx did not start: " + (directory / "logs" / "error.log").read_text())
    return proc


class Tinyproxy:
    """tinyproxy on 127.0.0.1, allowed to CONNECT to `connect_ports`, with
    Basic authentication when `user` is given. `prefix` runs it through
    namespace_cmd so it resolves the same test names as the client."""

    def __init__(self, directory, connect_ports, user=None, password=None, prefix=()):
        if shutil.which("tinyproxy") is None:
            raise RuntimeError("tinyproxy is not installed")
        self.port = free_port()
        conf = pathlib.Path(directory) / f"tinyproxy-{self.port}.conf"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 30", "MaxClients 20",
                 "Allow 127.0.0.1", "LogLevel Info"]
        lines += [f"ConnectPort {p}" for p in connect_ports]
        if user is not None:
            lines.append(f"BasicAuth {user} {password}")
        conf.write_text("\n".join(lines) + "\n")
        self.log = pathlib.Path(directory) / f"tinyproxy-{self.port}.log"
        self._log_file = open(self.log, "wb")
        self.proc = subprocess.Popen([*prefix, "tinyproxy", "-d", "-c", str(conf)], stdout=self._log_file,
                                     stderr=subprocess.STDOUT)
        if not wait_port(self.port):
            self.close()
            raise RuntimeError("tinyproxy did not start: " + self.log.read_text(errors="replace"))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log_file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_hosts(directory, names, address="127.0.0.1"):
    """An /etc/hosts mapping every name to a loopback address."""
    path = pathlib.Path(directory) / "hosts"
    path.write_text("127.0.0.1 localhost\n::1 localhost\n" + "".join(f"{address} {n}\n" for n in names))
    return str(path)


def write_files_only_nsswitch(directory):
    """An nsswitch.conf that resolves host names from /etc/hosts alone, so an
    unknown name fails at once instead of waiting for a DNS server."""
    path = pathlib.Path(directory) / "nsswitch.conf"
    path.write_text("passwd: files\ngroup: files\nhosts: files\n")
    return str(path)


def namespace_cmd(argv, bundle=None, hosts=None, nsswitch=None, hide_bundles=False, empty_file=None):
    """argv run in a private mount namespace with test files bound over
    system ones. hide_bundles binds `empty_file` over every system bundle that
    exists, so the program finds no system root at all."""
    binds = []
    if hide_bundles:
        binds += [(empty_file, p) for p in SYSTEM_BUNDLE_PATHS if os.path.exists(p)]
    elif bundle:
        binds.append((bundle, SYSTEM_BUNDLE))
    if hosts:
        binds.append((hosts, "/etc/hosts"))
    if nsswitch:
        binds.append((nsswitch, "/etc/nsswitch.conf"))
    script = " && ".join(f"mount --bind {shlex.quote(src)} {shlex.quote(dst)}" for src, dst in binds)
    script = (script + " && " if script else "") + 'exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *argv]


def namespaces_available():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
