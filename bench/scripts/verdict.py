"""One machine-readable verdict line per judged figure.

bench/run_all.sh collects these lines from every benchmark's output and
prints them as one closing table. Fields, separated by tabs: VERDICT, figure,
ours, peer, ratio, target, MET or MISSED, and the 1-minute load average when
the verdict was taken.
"""
import sys


def _field(value) -> str:
    text = str(value) if value not in (None, "") else "-"
    return text.replace("\t", " ").replace("\n", " ").replace("\r", " ")


def _load() -> str:
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def verdict(figure, ours, peer, ratio, target, met: bool) -> bool:
    """Prints the line and returns met."""
    fields = [figure, ours, peer, ratio, target, "MET" if met else "MISSED", _load()]
    print("VERDICT\t" + "\t".join(_field(f) for f in fields), flush=True)
    sys.stdout.flush()
    return met
