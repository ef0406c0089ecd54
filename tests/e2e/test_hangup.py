"""A closed terminal window: the agent gets SIGHUP and must leave as it does
on SIGTERM, through its exit sequence, ending the commands it started instead
of leaving them behind without a parent."""
import os
import secrets
import time

import pytest

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import (TerminalAgent, agent_environment, build_trusts_test_key, kill_quietly,
                          newest_seq, process_running, signed_copy, wait_for_connection)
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
        pytest.skip("the build does not trust the test marker key")
    return signed_copy(agent_bin, server.url, tmp_path_factory.mktemp("program"))


def gone_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not process_running(pid):
            return True
        time.sleep(0.05)
    return not process_running(pid)


def test_closed_terminal_ends_the_agent_and_its_running_command(program, server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = agent_environment(os.environ, home, server.device_key)
    floor = newest_seq(server)
    agent = TerminalAgent(program, ["-mode", "full"], env, 40, 200, str(home), tmp_path / "terminal.log")
    sleeper = None
    try:
        conn = wait_for_connection(server, agent, floor)
        pid_file = tmp_path / "sleeper.pid"
        conn.start_call("exec", {"command": f"echo $$ > {pid_file}; exec sleep 300", "shell": "sh"})
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not (pid_file.exists() and pid_file.read_text().strip()):
            agent.pump(0.05)
        sleeper = int(pid_file.read_text())
        assert process_running(sleeper)
        # The window closes: the terminal's master side goes away and the
        # kernel hangs the agent's session up.
        agent.child.ptyproc.fileobj.close()
        assert gone_within(agent.pid, 15), "the agent did not end on SIGHUP"
        assert gone_within(sleeper, 5), "the running command was left behind"
        agent.child.wait()
        assert agent.child.exitstatus is not None, "the agent was killed by the signal, not stopped"
    finally:
        if sleeper is not None:
            kill_quietly(sleeper)
        if agent.child.isalive():
            kill_quietly(agent.pid)
