"""pytest fixtures that run the dev server (tools/devserver) on a free
loopback port. Import the fixtures a test module needs:

    from devserver_fixture import devserver, device_key  # noqa: F401

`devserver` is a started tolvexdev.DevServer that accepts `device_key`; it
has `device_key` set on it, and at teardown the test fails when an agent
sent anything that breaks the wire format, unless the test set
`devserver.expect_violations = True`. `devserver_tls` is the same over TLS
with a throw-away CA (`devserver_tls.pki.ca_cert`).
"""
import pathlib
import secrets
import sys

import pytest

_TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "devserver"
if str(_TOOLS) not in sys.path:
    sys.path.insert(0, str(_TOOLS))

from tolvexdev.certs import make_test_pki  # noqa: E402
from tolvexdev.server import DevServer  # noqa: E402


@pytest.fixture
def device_key() -> str:
    return "devkey-" + secrets.token_urlsafe(18)


def _run(server: DevServer, key: str):
    server.device_key = key
    server.expect_violations = False
    with server:
        yield server
        found = [(c.seq, v) for c in server.agents() for v in c.violations]
        if found and not server.expect_violations:
            pytest.fail(f"the agent broke the wire format: {found}")


@pytest.fixture
def devserver(device_key):
    yield from _run(DevServer([device_key], host="127.0.0.1", port=0), device_key)


@pytest.fixture
def devserver_tls(device_key, tmp_path):
    pki = make_test_pki(str(tmp_path))
    server = DevServer([device_key], host="127.0.0.1", port=0,
                       certfile=pki.cert, keyfile=pki.key)
    server.pki = pki
    yield from _run(server, device_key)
