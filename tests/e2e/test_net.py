"""The network layer end to end: the real stream code (through tests/tools
net_probe) against real peers on loopback — a Python `ssl` server with test
certificates and Debian's tinyproxy. The probe runs in a private mount
namespace where the test CA bundle, /etc/hosts and nsswitch.conf are bound
over the system's, so it trusts the test CA and resolves test names.
"""
import os
import pathlib
import subprocess
import time

import pytest

import netfixtures as nf

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAMES = ["server.tolvex.test", "a.wild.tolvex.test", "a.b.wild.tolvex.test", "wild.tolvex.test",
         "legacy.tolvex.test", "tunnel.tolvex.test"]

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not nf.namespaces_available(),
                                reason="needs root for private mount namespaces")


def probe_binary():
    path = pathlib.Path(os.environ.get("TOLVEX_BUILD_DIR", ROOT / "build")) / "net_probe"
    if not path.exists():
        pytest.skip(f"net_probe not built at {path}")
    return str(path)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return nf.Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def sandbox(pki, tmp_path_factory):
    """Files bound over the system ones while the probe runs."""
    d = tmp_path_factory.mktemp("sandbox")
    empty = d / "empty"
    empty.write_bytes(b"")
    return {"bundle": pki.write_bundle(), "hosts": nf.write_hosts(d, NAMES),
            "nsswitch": nf.write_files_only_nsswitch(d), "empty": str(empty), "dir": str(d)}


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("https_proxy", "http_proxy", "no_proxy")}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=1")
    env.update(extra)
    return env


def probe(sandbox, host, port, *args, tls=True, env=None, hide_bundles=False, timeout=60):
    argv = [probe_binary(), *(["--tls"] if tls else []), *args, host, str(port)]
    cmd = nf.namespace_cmd(argv, bundle=sandbox["bundle"], hosts=sandbox["hosts"], nsswitch=sandbox["nsswitch"],
                           hide_bundles=hide_bundles, empty_file=sandbox["empty"])
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env or clean_env())
    assert out.returncode in (0, 1), out.stdout + out.stderr
    return out.stdout.strip()


def serve(pki, issued, stem, echo=False):
    chain, key = pki.write_server_files(issued, stem)
    return nf.TlsServer(chain, key, echo=echo)


# --- TLS certificate rules ------------------------------------------------------

def test_valid_certificate_connects_and_carries_data(pki, sandbox):
    with serve(pki, pki.server(dns=["server.tolvex.test"]), "valid") as srv:
        out = probe(sandbox, "server.tolvex.test", srv.port, "--send", "ping\n")
        assert out == "connected\nreply: pong:ping"
        assert srv.server_names == ["server.tolvex.test"]  # SNI carries the host name


def test_reading_and_writing_at_once(pki, sandbox):
    # A reader blocked waiting for data must not hold up a writer.
    with serve(pki, pki.server(dns=["server.tolvex.test"]), "echo", echo=True) as srv:
        out = probe(sandbox, "server.tolvex.test", srv.port, "--duplex", str(3 << 20))
    assert out == f"connected\nechoed: {3 << 20}"


@pytest.mark.parametrize("host,ok", [
    ("a.wild.tolvex.test", True),
    ("a.b.wild.tolvex.test", False),  # a wildcard stands for exactly one label
    ("wild.tolvex.test", False),      # and never for none
])
def test_wildcard_matches_exactly_one_label(pki, sandbox, host, ok):
    with serve(pki, pki.server(dns=["*.wild.tolvex.test"]), "wild") as srv:
        out = probe(sandbox, host, srv.port)
    if ok:
        assert out == "connected"
    else:
        assert out == f"error: tls: failed to verify certificate: x509: certificate is not valid for {host}"


@pytest.mark.parametrize("san_ip,host,ok", [
    ("::ffff:127.0.0.1", "127.0.0.1", True),   # IPv4-mapped IPv6 entry for an IPv4 literal
    ("127.0.0.1", "127.0.0.1", True),
    ("127.0.0.2", "127.0.0.1", False),
])
def test_ip_literals_match_ip_entries(pki, sandbox, san_ip, host, ok):
    with serve(pki, pki.server(dns=["server.tolvex.test"], ips=[san_ip]), "ip") as srv:
        out = probe(sandbox, host, srv.port)
        assert srv.server_names in ([], [None])  # no SNI for an address
    if ok:
        assert out == "connected"
    else:
        assert out == f"error: tls: failed to verify certificate: x509: certificate is not valid for {host}"


def test_dns_entry_does_not_cover_an_ip_literal(pki, sandbox):
    with serve(pki, pki.server(dns=["127.0.0.1"]), "dns-ip") as srv:
        out = probe(sandbox, "127.0.0.1", srv.port)
    assert out == "error: tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1"


@pytest.mark.parametrize("case,want", [
    ("common-name-only", "x509: certificate relies on legacy Common Name field, use SANs instead"),
    ("expired", "x509: certificate has expired or is not yet valid"),
    ("unknown-ca", "x509: certificate signed by unknown authority"),
    ("name-constraints", "x509: a CA certificate in the chain carries name constraints, which this agent "
                         "cannot enforce, so the chain is refused"),
])
def test_refused_certificates(pki, sandbox, tmp_path, case, want):
    if case == "common-name-only":
        issued = pki.server(common_name="legacy.tolvex.test", with_san=False)
    elif case == "expired":
        issued = pki.server(dns=["server.tolvex.test"], expired=True)
    elif case == "unknown-ca":
        issued = nf.Pki(tmp_path / "other").server(dns=["server.tolvex.test"])
    else:
        # Non-critical, so the library itself accepts the chain and only the
        # agent's own rule refuses it.
        inter = pki.intermediate("Constrained Intermediate", name_constraints=["tolvex.test"], critical=False)
        issued = pki.server(dns=["server.tolvex.test"], issuer=inter)
    host = "legacy.tolvex.test" if case == "common-name-only" else "server.tolvex.test"
    with serve(pki, issued, case) as srv:
        out = probe(sandbox, host, srv.port)
    assert out == f"error: tls: failed to verify certificate: {want}"


def test_intermediate_without_constraints_is_accepted(pki, sandbox):
    inter = pki.intermediate("Plain Intermediate")
    with serve(pki, pki.server(dns=["server.tolvex.test"], issuer=inter), "inter") as srv:
        assert probe(sandbox, "server.tolvex.test", srv.port, "--send", "x\n") == "connected\nreply: pong:x"


def test_critical_name_constraints_are_refused_too(pki, sandbox):
    inter = pki.intermediate("Critical Constrained", name_constraints=["tolvex.test"], critical=True)
    with serve(pki, pki.server(dns=["server.tolvex.test"], issuer=inter), "nc-critical") as srv:
        out = probe(sandbox, "server.tolvex.test", srv.port)
    # The library refuses an unknown critical extension while parsing the chain.
    assert out.startswith("error: tls: handshake failed (mbedtls -0x"), out


def test_without_any_system_bundle_the_longer_text_is_shown(pki, sandbox):
    with serve(pki, pki.server(dns=["server.tolvex.test"]), "nobundle") as srv:
        out = probe(sandbox, "server.tolvex.test", srv.port, hide_bundles=True)
    assert out == ("error: tls: failed to verify certificate: x509: certificate signed by unknown authority"
                   "（这台电脑的系统根证书一张都没能读到，现在只信任程序内置的 ISRG Root X1（Let's Encrypt））")


def test_silent_server_times_out_the_handshake(sandbox):
    with nf.SilentServer() as srv:
        start = time.monotonic()
        out = probe(sandbox, "server.tolvex.test", srv.port, "--timeout-ms", "1500")
        took = time.monotonic() - start
    assert out == "error: tls: handshake timeout"
    assert 1.4 < took < 6


# --- dialling -------------------------------------------------------------------

def test_unknown_host_name(sandbox):
    out = probe(sandbox, "nowhere.tolvex.test", 443, tls=False)
    assert out == "error: dial tcp: lookup nowhere.tolvex.test: no such host"


def test_refused_port_through_a_name(sandbox):
    port = nf.free_port()
    out = probe(sandbox, "server.tolvex.test", port, tls=False)
    assert out == f"error: dial tcp 127.0.0.1:{port}: connect: connection refused"


# --- proxy tunnel ---------------------------------------------------------------

@pytest.fixture
def tls_target(pki):
    with serve(pki, pki.server(dns=["tunnel.tolvex.test"]), "tunnel") as srv:
        yield srv


def proxy_prefix(sandbox):
    # tinyproxy resolves the CONNECT target, so it sees the same test names.
    return nf.namespace_cmd([], hosts=sandbox["hosts"], nsswitch=sandbox["nsswitch"])


def test_tls_through_tinyproxy(sandbox, tls_target):
    with nf.Tinyproxy(sandbox["dir"], [tls_target.port], prefix=proxy_prefix(sandbox)) as proxy:
        env = clean_env(HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}")
        out = probe(sandbox, "tunnel.tolvex.test", tls_target.port, "--send", "via proxy\n", env=env)
        log = proxy.log.read_text(errors="replace")
    assert out == "connected\nreply: pong:via proxy"
    assert f"CONNECT tunnel.tolvex.test:{tls_target.port}" in log


@pytest.mark.parametrize("userinfo,status", [
    ("alice:s3cret", 200),
    ("%61lice:s3cr%65t", 200),  # percent-escapes are decoded before the Basic value
    ("alice:wrong", 401),       # tinyproxy's answer to wrong credentials
    ("", 407),
])
def test_proxy_basic_authorisation(sandbox, tls_target, userinfo, status):
    with nf.Tinyproxy(sandbox["dir"], [tls_target.port], user="alice", password="s3cret",
                      prefix=proxy_prefix(sandbox)) as proxy:
        at = f"{userinfo}@" if userinfo else ""
        env = clean_env(https_proxy=f"http://{at}127.0.0.1:{proxy.port}")
        out = probe(sandbox, "tunnel.tolvex.test", tls_target.port, env=env)
    if status == 200:
        assert out == "connected"
    else:
        assert out == f"error: proxy 127.0.0.1:{proxy.port} refused the tunnel (HTTP {status})"


def test_proxy_refuses_a_port_it_may_not_connect_to(sandbox, tls_target):
    with nf.Tinyproxy(sandbox["dir"], [1], prefix=proxy_prefix(sandbox)) as proxy:
        env = clean_env(HTTPS_PROXY=f"127.0.0.1:{proxy.port}")  # no scheme
        out = probe(sandbox, "tunnel.tolvex.test", tls_target.port, env=env)
    assert out == f"error: proxy 127.0.0.1:{proxy.port} refused the tunnel (HTTP 403)"


@pytest.mark.parametrize("no_proxy", [".tolvex.test", "tunnel.tolvex.test", "*", "TOLVEX.TEST"])
def test_no_proxy_goes_direct(sandbox, tls_target, no_proxy):
    dead = nf.free_port()  # the proxy setting points nowhere: only a direct dial can work
    env = clean_env(HTTPS_PROXY=f"http://127.0.0.1:{dead}", NO_PROXY=no_proxy)
    assert probe(sandbox, "tunnel.tolvex.test", tls_target.port, env=env) == "connected"


def test_no_proxy_for_another_port_still_uses_the_proxy(sandbox, tls_target):
    dead = nf.free_port()
    env = clean_env(HTTPS_PROXY=f"http://127.0.0.1:{dead}", no_proxy=f"tunnel.tolvex.test:{tls_target.port + 1}")
    out = probe(sandbox, "tunnel.tolvex.test", tls_target.port, env=env)
    assert out == f"error: dial tcp 127.0.0.1:{dead}: connect: connection refused"


def test_loopback_target_ignores_the_proxy(sandbox, pki):
    dead = nf.free_port()
    with serve(pki, pki.server(dns=["localhost"], ips=["127.0.0.1"]), "loop") as srv:
        env = clean_env(HTTPS_PROXY=f"http://127.0.0.1:{dead}")
        assert probe(sandbox, "localhost", srv.port, env=env) == "connected"
        assert probe(sandbox, "127.0.0.1", srv.port, env=env) == "connected"


def test_tls_scheme_proxy_setting_is_refused(sandbox, tls_target):
    env = clean_env(HTTPS_PROXY="https://127.0.0.1:3128")
    out = probe(sandbox, "tunnel.tolvex.test", tls_target.port, env=env)
    assert out == "error: proxy https://127.0.0.1:3128: only http:// proxies are supported"
