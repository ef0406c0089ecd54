"""A closed terminal window: the agent gets SIGHUP and must leave as it does
on SIGTERM, through its exit sequence, ending the commands it started instead
of leaving them behind without a parent."""
import os
import time

import pytest

from agent_runner import (TerminalAgent, agent_environment, build_trusts_test_key, kill_quietly,
                          newest_seq, process_running, signed_copy, wait_for_connection)
from devserver_fixture import devserver, device_key  # noqa: F401


@pytest.fixture
def program(agent_bin, devserver, tmp_path):
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    directory = tmp_path / "program"
    directory.mkdir()
    return signed_copy(agent_bin, devserver.url, directory)


def gone_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not process_running(pid):
            return True
        time.sleep(0.05)
    return not process_running(pid)


def test_closed_terminal_ends_the_agent_and_its_running_command(program, devserver, tmp_path):  # noqa: F811
    home = tmp_path / "home"
    home.mkdir()
    env = agent_environment(os.environ, home, devserver.device_key)
    floor = newest_seq(devserver)
    agent = TerminalAgent(program, ["-mode", "full"], env, 40, 200, str(home), tmp_path / "terminal.log")
    sleeper = None
    try:
        conn = wait_for_connection(devserver, agent, floor)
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
