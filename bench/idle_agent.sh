#!/bin/bash
# Resident memory, CPU and wake-ups of an idle connected agent, beside an
# idle ssh connection (client with ServerAliveInterval=10, the same keep-alive
# period as the agent's ping, and the sshd processes serving it) in the same
# run.
#
# Usage: idle_agent.sh [SECONDS [WINDOWS]]   (default 60 s in 3 windows)
#
# The agent is connected to bench/idle_hold, which sends no request and only
# answers pings and the agent's own calls. After a settling time, the script
# samples /proc at the start and end of each window: per thread the time on
# CPU (schedstat, in nanoseconds: the clock-tick counts of /proc/PID/stat are
# too coarse for an idle process) and the voluntary and involuntary context
# switches. A voluntary switch is a thread going to
# sleep, so their rate is the rate of wake-ups. Each thread is shown with the
# system call it sleeps in, which tells the reader (250 ms poll), the
# keep-alive thread, the session-events thread and so on apart.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds=${1:-60}
windows=${2:-3}
settle=5
bench_init

"$BENCH_BUILD/bench/idle_hold" --port-file "$BENCH_TMP/idle.port" --ready-file "$BENCH_TMP/idle.ready" \
  --hold-seconds $((seconds + settle + 30)) >"$BENCH_TMP/idle_hold.out" &
bench_track $!
bench_wait_file "$BENCH_TMP/idle.port" 10 || bench_die "the bench server did not start"
bench_start_agent "$(cat "$BENCH_TMP/idle.port")" agent-idle
agent=$AGENT_PID
bench_wait_file "$BENCH_TMP/idle.ready" 30 || { bench_show_agent_log agent-idle; bench_die "the agent did not connect"; }

peers=()
if bench_sshd_start; then
  mapfile -t before < <(pgrep -P "$SSHD_PID")
  HOME=$BENCH_TMP/home ssh -F "$BENCH_TMP/ssh/ssh_config" -o ControlMaster=no -o ControlPath=none \
    -o ServerAliveInterval=10 -N bench 2>/dev/null &
  ssh_client=$!
  bench_track "$ssh_client"
  # The sshd processes serving that connection: the new child of sshd and
  # its children, if any, once authentication is over (the process that
  # handled it may be replaced by then).
  sleep 2
  sshd_pids=()
  for child in $(pgrep -P "$SSHD_PID"); do
    [[ " ${before[*]} " == *" $child "* ]] && continue
    sshd_pids+=("$child" $(pgrep -P "$child"))
  done
  (( ${#sshd_pids[@]} > 0 )) || bench_die "cannot find the sshd process of the idle connection"
  peers=("ssh client:$ssh_client" "sshd (that connection):$(IFS=,; echo "${sshd_pids[*]}")")
else
  echo "no sshd: the ssh rows are left out" >&2
fi
sleep "$settle"

"$BENCH_PYTHON" - "$seconds" "$windows" "agent:$agent" "${peers[@]}" <<'PYEOF'
import os, statistics, sys, time

seconds, windows = float(sys.argv[1]), int(sys.argv[2])
subjects = [(arg.split(":")[0], [int(p) for p in arg.split(":")[1].split(",")]) for arg in sys.argv[3:]]
tick = os.sysconf("SC_CLK_TCK")
SYSCALLS = {"0": "read", "7": "poll", "23": "select", "35": "nanosleep", "61": "wait4", "128": "rt_sigtimedwait",
            "202": "futex", "230": "clock_nanosleep", "232": "epoll_wait", "270": "pselect6", "271": "ppoll",
            "281": "epoll_pwait", "441": "epoll_pwait2"}

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""

def status_field(text, name):
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0

def snapshot(pid):
    stat = read(f"/proc/{pid}/stat")
    if not stat:
        sys.exit(f"process {pid} has gone away")
    fields = stat[stat.rfind(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / tick
    tasks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        status = read(base + "/status")
        sched = read(base + "/schedstat").split()
        call = read(base + "/syscall").split()
        tasks[tid] = dict(comm=read(base + "/comm").strip(),
                          run_ns=int(sched[0]) if sched else 0,
                          vol=status_field(status, "voluntary_ctxt_switches"),
                          invol=status_field(status, "nonvoluntary_ctxt_switches"),
                          sleeps_in=SYSCALLS.get(call[0], call[0]) if call else "?")
    return cpu, tasks

def memory(pid):
    status = read(f"/proc/{pid}/status")
    rollup = read(f"/proc/{pid}/smaps_rollup")
    return dict(rss=status_field(status, "VmRSS"), anon=status_field(status, "RssAnon"),
                file=status_field(status, "RssFile"), hwm=status_field(status, "VmHWM"),
                pss=status_field(rollup, "Pss"), threads=status_field(status, "Threads"))

def all_snapshots():
    return {name: {pid: snapshot(pid) for pid in pids} for name, pids in subjects}

per_window = {name: [] for name, _ in subjects}   # (cpu %, wakeups/s, switches/s)
thread_rates = {}                                  # (name, pid, tid) -> list of wake-ups/s
thread_info = {}
loads = [os.getloadavg()[0]]
length = seconds / windows
for _ in range(windows):
    before = all_snapshots()
    time.sleep(length)
    after = all_snapshots()
    loads.append(os.getloadavg()[0])
    for name, pids in subjects:
        cpu = wake = switches = 0.0
        for pid in pids:
            _, tasks_a = before[name][pid]
            _, tasks_b = after[name][pid]
            for tid, b in tasks_b.items():
                a = tasks_a.get(tid, dict(vol=0, invol=0, run_ns=0))
                cpu += (b["run_ns"] - a["run_ns"]) / 1e9
                vol = b["vol"] - a["vol"]
                wake += vol
                switches += vol + b["invol"] - a["invol"]
                thread_rates.setdefault((name, pid, tid), []).append(vol / length)
                thread_info[(name, pid, tid)] = b
        per_window[name].append((100 * cpu / length, wake / length, switches / length))

def row(cells, widths):
    return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

def table(header, rows):
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    print(row(header, widths))
    print("-" * (sum(widths) + 2 * (len(widths) - 1)))
    for r in rows:
        print(row(r, widths))

print(f"\nIdle connected agent: {windows} windows of {length:.0f} s (medians), load 1m {min(loads):.2f}-{max(loads):.2f}")
rows = []
for name, pids in subjects:
    mem = [memory(pid) for pid in pids]
    total = {k: sum(m[k] for m in mem) for k in mem[0]}
    cpu = statistics.median(w[0] for w in per_window[name])
    wake = statistics.median(w[1] for w in per_window[name])
    switches = statistics.median(w[2] for w in per_window[name])
    rows.append([name, f"{total['rss'] / 1024:.2f}", f"{total['anon'] / 1024:.2f}", f"{total['file'] / 1024:.2f}",
                 f"{total['pss'] / 1024:.2f}", str(total["threads"]), f"{cpu:.4f}", f"{wake:.2f}", f"{switches:.2f}"])
table(["process", "RSS MiB", "anon MiB", "file MiB", "PSS MiB", "threads", "CPU %", "wake-ups/s", "switches/s"], rows)

print("\nWake-ups per thread (median over the windows):")
rows = []
for (name, pid, tid), rates in sorted(thread_rates.items(), key=lambda kv: (kv[0][0] != "agent", kv[0][1], int(kv[0][2]))):
    info = thread_info[(name, pid, tid)]
    rows.append([name, tid, info["comm"], info["sleeps_in"], f"{statistics.median(rates):.2f}"])
table(["process", "tid", "name", "sleeps in", "wake-ups/s"], rows)

agent_rss = memory(subjects[0][1][0])["rss"] / 1024
agent_cpu = statistics.median(w[0] for w in per_window["agent"])
agent_wake = statistics.median(w[1] for w in per_window["agent"])
ssh = {name: statistics.median(w[1] for w in per_window[name]) for name, _ in subjects[1:]}
print()
ssh_rss = memory(subjects[1][1][0])["rss"] / 1024 if len(subjects) > 1 else None
ssh_cpu = statistics.median(w[0] for w in per_window[subjects[1][0]]) if len(subjects) > 1 else None
targets = [("agent RSS under 8 MiB", f"{agent_rss:.2f} MiB", agent_rss < 8),
           ("agent wake-ups at most 0.5/s", f"{agent_wake:.2f}/s"
            + (f" (ssh client {ssh['ssh client']:.2f}/s)" if "ssh client" in ssh else ""), agent_wake <= 0.5),
           ("agent CPU at most 0.01 % of one core", f"{agent_cpu:.4f} % ({agent_cpu * 10:.3f} ms per second)",
            agent_cpu <= 0.01)]
for label, value, met in targets:
    print(f"Target: {label}: {value}  {'MET' if met else 'MISSED'}")
# Machine-readable verdict lines for bench/run_all.sh (same fields as
# bench/scripts/verdict.py, which this inline script cannot import).
load_now = open("/proc/loadavg").read().split()[0]
peer_name = subjects[1][0] if len(subjects) > 1 else None
for figure, ours, peer, ratio, target, (_, _, met) in (
        ("idle agent RSS", f"{agent_rss:.2f} MiB", f"{ssh_rss:.2f} MiB ({peer_name})" if ssh_rss else "-",
         f"{agent_rss / ssh_rss:.2f}" if ssh_rss else "-", "< 8 MiB", targets[0]),
        ("idle agent wake-ups/s", f"{agent_wake:.2f}", f"{ssh[peer_name]:.2f} ({peer_name})" if peer_name else "-",
         f"{agent_wake / ssh[peer_name]:.2f}" if peer_name and ssh[peer_name] > 0 else "-", "<= 0.5/s", targets[1]),
        ("idle agent CPU %", f"{agent_cpu:.4f}", f"{ssh_cpu:.4f} ({peer_name})" if ssh_cpu is not None else "-",
         f"{agent_cpu / ssh_cpu:.2f}" if ssh_cpu else "-", "<= 0.01", targets[2])):
    print("\t".join(["VERDICT", figure, ours, peer, ratio, target, "MET" if met else "MISSED", load_now]))
sys.exit(0 if all(met for _, _, met in targets) else 1)
PYEOF
