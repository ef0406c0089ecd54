"""The JPEG encoder and the triangle scaler against libjpeg-turbo's cjpeg and
ImageMagick's convert, on a real photograph, in one run.

The encoder is raced inside one process on one thread against libjpeg-turbo,
the library behind cjpeg, with cjpeg's defaults: both encode the same BGRA
frame in memory, taking turns, timed in thread CPU time (the load of a shared
machine does not decide the ratio). For reference, the whole cjpeg program
and a one-shot agent encoder are also timed per process (reading the PPM
included); that row has no target. The scaler and convert both run as one
process per picture (read, scale once, write), pinned to CPU 0, alternating so
both see the same load. Medians of the rounds; the 1-minute load average is
printed with each row.

Targets: encoding a 1920x1080 photograph at quality 75 within 2x of cjpeg;
scaling 2560x1440 to 1280x720 at least as fast as convert -filter Triangle.
Exit status 1 when a target is missed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts"))
from verdict import verdict as verdict_line  # noqa: E402

PHOTO = "/usr/share/backgrounds/gnome/wood-l.webp"  # Debian package gnome-backgrounds
CONVERT = "/usr/bin/convert"  # ImageMagick itself, whatever else is on PATH


def load():
    return os.getloadavg()[0]


def run(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start


def crop(src, dst, width, height, tmp):
    # The middle of the 4096x4096 photograph, pixels as they are (no resampling).
    x = (4096 - width) // 2
    y = (4096 - height) // 2
    subprocess.run([CONVERT, src, "-crop", f"{width}x{height}+{x}+{y}", "+repage", f"ppm:{dst}"], check=True)


def compare(name, ours, peer, rounds, pixels, limit):
    ours_t, peer_t, loads = [], [], []
    for i in range(rounds):
        pair = [(ours, ours_t), (peer, peer_t)]
        if i % 2:
            pair.reverse()
        for cmd, times in pair:
            times.append(run(*cmd))
        loads.append(load())
    o = statistics.median(ours_t)
    p = statistics.median(peer_t)
    ratio = o / p
    verdict = "MET" if ratio <= limit else "MISSED"
    target = f"target <= {limit:.2f}" if limit != float("inf") else "no target"
    print(f"{name}")
    print(f"  {'tool':<10} {'ms/picture':>11} {'MP/s':>8} {'load1':>6}")
    print(f"  {'agent':<10} {o * 1000:>11.1f} {pixels / 1e6 / o:>8.1f} {statistics.median(loads):>6.2f}")
    print(f"  {'peer':<10} {p * 1000:>11.1f} {pixels / 1e6 / p:>8.1f} {statistics.median(loads):>6.2f}")
    print(f"  ratio agent/peer {ratio:.2f} ({target}), {rounds} rounds" + (f": {verdict}" if limit != float("inf") else ""))
    if limit != float("inf"):
        verdict_line(name, f"{o * 1000:.1f} ms", f"{p * 1000:.1f} ms", f"{ratio:.2f}", f"<= {limit:.2f}",
                     verdict == "MET")
    return verdict == "MET"


def race(tool, picture, rounds, ours_jpg, peer_jpg):
    out = subprocess.run(["taskset", "-c", "0", tool, "race", picture, "75", str(rounds), ours_jpg, peer_jpg],
                         check=True, capture_output=True, text=True).stdout.split()
    ours = [float(v) for v in out[0::2]]
    peer = [float(v) for v in out[1::2]]
    o, p = statistics.median(ours) / 1000, statistics.median(peer) / 1000
    ratio = o / p
    verdict = "MET" if ratio <= 2.0 else "MISSED"
    pixels = 1920 * 1080
    print("JPEG 1920x1080 photograph, quality 75, one thread, CPU time per frame")
    print(f"  {'encoder':<14} {'ms/frame':>9} {'MP/s':>8} {'load1':>6}")
    print(f"  {'agent':<14} {o * 1000:>9.2f} {pixels / 1e6 / o:>8.1f} {load():>6.2f}")
    print(f"  {'libjpeg-turbo':<14} {p * 1000:>9.2f} {pixels / 1e6 / p:>8.1f} {load():>6.2f}")
    print(f"  ratio agent/libjpeg-turbo {ratio:.2f} (target <= 2.00), {rounds} rounds: {verdict}")
    verdict_line("JPEG 1080p q75 CPU / libjpeg-turbo", f"{o * 1000:.2f} ms", f"{p * 1000:.2f} ms", f"{ratio:.2f}",
                 "<= 2.00", verdict == "MET")
    return verdict == "MET"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TOLVEX_BENCH_BUILD", "build-bench"))
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    tool = os.path.join(args.build, "bench", "image_compare")
    for need in (tool, PHOTO, CONVERT, shutil.which("cjpeg"), shutil.which("djpeg"), shutil.which("dwebp")):
        if not need or not os.path.exists(need):
            sys.exit(f"image_compare.py: missing {need} (packages: libjpeg-turbo-progs imagemagick webp gnome-backgrounds)")
    pin = ["taskset", "-c", "0"]
    one_thread = dict(os.environ, MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory(prefix="tolvex-image-bench.") as tmp:
        whole = os.path.join(tmp, "photo.ppm")
        subprocess.run(["dwebp", PHOTO, "-ppm", "-o", whole], check=True, stderr=subprocess.DEVNULL)
        hd = os.path.join(tmp, "photo-1920x1080.ppm")
        qhd = os.path.join(tmp, "photo-2560x1440.ppm")
        crop(whole, hd, 1920, 1080, tmp)
        crop(whole, qhd, 2560, 1440, tmp)
        ours_jpg, peer_jpg = os.path.join(tmp, "agent.jpg"), os.path.join(tmp, "cjpeg.jpg")
        ours_ppm, peer_ppm = os.path.join(tmp, "agent.ppm"), os.path.join(tmp, "convert.ppm")
        ok = race(tool, hd, max(args.rounds, 5) * 4, ours_jpg, peer_jpg)
        compare(
            "For reference, no target: whole programs, 1920x1080 PPM file to JPEG file, quality 75, one core",
            ([*pin, tool, "encode", hd, ours_jpg, "75"],),
            ([*pin, "cjpeg", "-quality", "75", "-outfile", peer_jpg, hd],),
            args.rounds, 1920 * 1080, float("inf"))
        # The encoder's output must be a JPEG the reference decoder takes
        # without a word.
        check = subprocess.run(["djpeg", "-outfile", os.devnull, ours_jpg], capture_output=True)
        if check.returncode != 0 or check.stderr:
            print(f"  djpeg refused the agent's JPEG: {check.stderr.decode(errors='replace')}")
            ok = False
        print(f"  sizes: agent {os.path.getsize(ours_jpg)} bytes, cjpeg {os.path.getsize(peer_jpg)} bytes")
        print()
        ok = compare(
            "image_scale 2560x1440 -> 1280x720 (triangle), one core",
            ([*pin, tool, "scale", qhd, ours_ppm, "1280", "720"],),
            ([*pin, CONVERT, qhd, "-filter", "Triangle", "-resize", "1280x720!", f"ppm:{peer_ppm}"], one_thread),
            args.rounds, 2560 * 1440, 1.0) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
