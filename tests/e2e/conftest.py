"""Shared fixtures for the end-to-end tests: they run the real binary."""
import os
import pathlib
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def agent_binary() -> str:
    build = os.environ.get("TOLVEX_BUILD_DIR", str(ROOT / "build"))
    path = pathlib.Path(build) / "tolvex-agent"
    if not path.exists():
        pytest.exit(f"agent binary not found at {path}; build first", returncode=2)
    return str(path)


@pytest.fixture(scope="session")
def agent_bin() -> str:
    return agent_binary()


@pytest.fixture
def agent_env(tmp_path):
    """A clean environment for an agent: private HOME, no inherited agent variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TOLVEX_") and k.lower() not in ("https_proxy", "http_proxy", "no_proxy")}
    home = tmp_path / "home"
    home.mkdir()
    env["HOME"] = str(home)
    env.pop("XDG_CONFIG_HOME", None)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=1")
    return env


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes tens of seconds (real protocol time-outs)")
