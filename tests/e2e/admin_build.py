"""The administrator test build: the agent built with the TEST administrator
key set and a default origin on a fixed loopback port
(tools/admin-test-key.cmake), so that a dev server on that port is its
official server.

`admin_agent_binary()` returns the program, building it when needed in
TOLVEX_ADMIN_BUILD_DIR (default: build-admin beside TOLVEX_BUILD_DIR) with
the sanitizers of the test build; scripts/run.sh builds it before the
end-to-end tests, so this is normally only a check.
"""
import fcntl
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
OFFICIAL_PORT = 47815
OFFICIAL_ORIGIN = f"ws://127.0.0.1:{OFFICIAL_PORT}"


def admin_build_dir() -> pathlib.Path:
    if os.environ.get("TOLVEX_ADMIN_BUILD_DIR"):
        return pathlib.Path(os.environ["TOLVEX_ADMIN_BUILD_DIR"])
    base = pathlib.Path(os.environ.get("TOLVEX_BUILD_DIR", str(ROOT / "build")))
    return base.parent / "build-admin"


def _cache_value(build: pathlib.Path, name: str) -> str:
    cache = build / "CMakeCache.txt"
    if not cache.exists():
        return ""
    for line in cache.read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return ""


def admin_agent_binary() -> str:
    build = admin_build_dir()
    build.mkdir(parents=True, exist_ok=True)
    with open(build / ".build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _cache_value(build, "TOLVEX_DEFAULT_SERVER") != OFFICIAL_ORIGIN:
            launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", *launcher,
                            "-C", str(ROOT / "tools" / "admin-test-key.cmake"), "-DTOLVEX_ASAN=ON",
                            "-DCMAKE_BUILD_TYPE=Debug", "-DTOLVEX_BUILD_TESTS=OFF"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["nice", "-n", "10", "ninja", "-C", str(build), "tolvex-agent"], check=True,
                       stdout=subprocess.DEVNULL)
    return str(build / "tolvex-agent")
