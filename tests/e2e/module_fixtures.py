"""Fixtures for e2e files whose tests each start their own agents against
one dev server per module. Import what a file needs:

    from module_fixtures import program, server, stamped  # noqa: F401

`server` is a started dev server on a free loopback port with a device key
of its own (`server.device_key`); `program` is a copy of the agent under
test with a signed marker naming that server (the test is skipped when the
build does not trust the test marker key); `stamped(text)` matches an
activity notice line as the console prints it.
"""
import re
import secrets

import pytest

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import build_trusts_test_key, signed_copy
from tolvexdev.server import DevServer


@pytest.fixture(scope="module")
def server():
    key = "devkey-" + secrets.token_urlsafe(18)
    with DevServer([key], host="127.0.0.1", port=0) as dev:
        dev.device_key = key
        yield dev


@pytest.fixture(scope="module")
def program(agent_bin, server, tmp_path_factory):
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key: configure it with "
                    "-C tools/sign-marker-test-key.cmake (scripts/run.sh does)")
    return signed_copy(agent_bin, server.url, tmp_path_factory.mktemp("program"))


def stamped(notice):
    """An activity notice line: time of day, then the text."""
    return re.compile(r"\d\d:\d\d:\d\d " + re.escape(notice) + "\n")
