#!/usr/bin/env bash
# The local demo: the dev server on loopback (plain ws://127.0.0.1:PORT) and
# the agent, started with no key, side by side in two tmux panes: on the left
# the technician console, on the right the agent's own terminal, where the
# person sees its code, types a technician's code and answers the questions.
# Without tmux or without a terminal, the agent starts with a ready key
# instead and its output goes to a log file.
#
#   bash scripts/demo.sh [BUILD_DIR] [agent flags...]     (default BUILD_DIR: build-demo)
#
# The agent finds the server through a signed marker appended to a copy of
# its program file, signed with the TEST marker key; the build must trust
# that key (cmake -C tools/sign-marker-test-key.cmake, as
# "bash scripts/run.sh demo" does). Everything the demo makes stays in one
# folder under /tmp: the signed copy, the agent's private HOME with its
# state file, and the agent's output.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PY=/usr/bin/python3
BUILD=${1:-build-demo}
[ $# -gt 0 ] && shift
AGENT_FLAGS=("$@")
TEST_PUBKEY=04b906e07bf7345c13fa92a847547ceebad26e2321495a217f25b8637217f58b02993e8fa1a55326130569a01a4843b13738e5fa0acef6ef04b14ff1833ff664ba

die() { echo "demo: $*" >&2; exit 2; }

[ -x "$BUILD/tolvex-agent" ] || die "no agent at $BUILD/tolvex-agent; build it with: bash scripts/run.sh demo"
grep -q "^TOLVEX_MARKER_PUBKEY:STRING=$TEST_PUBKEY\$" "$BUILD/CMakeCache.txt" 2>/dev/null ||
  die "$BUILD does not trust the test marker key; configure it with -C tools/sign-marker-test-key.cmake"

WORK=$(mktemp -d /tmp/tolvex-demo.XXXXXX)
PORT=$($PY -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
KEY="demo-$($PY -c 'import secrets; print(secrets.token_urlsafe(18))')"
SERVER="ws://127.0.0.1:$PORT"
mkdir -m 700 "$WORK/home"
$PY tools/sign-marker sign --key tests/data/marker-test-key.pem --server "$SERVER" \
  "$BUILD/tolvex-agent" "$WORK/tolvex-agent" >/dev/null
chmod 755 "$WORK/tolvex-agent"

# The agent starts once the server listens; its output goes to a file so
# that this terminal stays the technician's.
start_agent() {
  local listening=
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && { listening=1; break; }
    sleep 0.1
  done
  [ -n "$listening" ] || { echo "[demo] the dev server is not listening; no agent started" >&2; return 1; }
  cd "$WORK"
  HOME="$WORK/home" ./tolvex-agent -key "$KEY" "${AGENT_FLAGS[@]}" </dev/null >"$WORK/agent.log" 2>&1 &
  echo $! >"$WORK/agent.pid"
  echo "[demo] agent started (pid $!); its terminal output: tail -f $WORK/agent.log"
}

stop_agent() {
  if [ -s "$WORK/agent.pid" ]; then
    kill -TERM "$(cat "$WORK/agent.pid")" 2>/dev/null || true
  fi
}
trap stop_agent EXIT

cat <<EOF
== tolvex demo
   server   $SERVER/ws/agent (the dev server, loopback only)
   agent    $WORK/tolvex-agent -key ${KEY:0:9}... (a copy signed for this server)
   its HOME $WORK/home (state file: .config/tolvex/agent.json)

Watch the agent in another terminal (banner, notices, reconnects):
   tail -f $WORK/agent.log

The technician console below talks to the connected agent. Try:
   agents                                  the agents that connected
   call sys.stats                          CPU, memory, disk and network counters
   call sys.nics                           network interfaces
   call recording.state {"params":{"recording":true,"by":"Ann"}}
                                           the agent's terminal says Ann records the screen
   call no.such                            an unknown method: 404
   drop                                    cut the connection: the agent reconnects in about 1 s
   close 4010                              the server deleted the device: the agent ends
   help                                    every command
   quit                                    stop the server (the agent is stopped too)

EOF

# Two panes: the technician console (left) and the agent's terminal (right).
# The agent has no key: it shows its code and pairs. Leaving the console
# ends the session; the agent is stopped with it.
pair_in_tmux() {
  local session="tolvex-demo-$$"
  cat >"$WORK/console.sh" <<EOF
"$PY" tools/devserver/devserver.py --host 127.0.0.1 --port $PORT
tmux kill-session -t $session
EOF
  {
    echo "for _ in \$(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done"
    echo "cd '$WORK' && HOME='$WORK/home' ./tolvex-agent ${AGENT_FLAGS[*]:-}"
    echo 'echo; echo "[demo] the agent ended (exit code $?); press Enter to close this pane"; read _'
  } >"$WORK/agent.sh"
  TMUX='' tmux new-session -d -s "$session" -x 220 -y 50 -c "$ROOT" "bash $WORK/console.sh"
  tmux split-window -h -t "$session" -c "$ROOT" "bash $WORK/agent.sh"
  tmux select-pane -t "$session.0"
  echo "$session" >"$WORK/tmux-session"
  if [ -n "${TOLVEX_DEMO_DETACHED:-}" ]; then
    echo "[demo] tmux session $session"
    return 0
  fi
  TMUX='' exec tmux attach -t "$session"
}

if command -v tmux >/dev/null && { [ -n "${TOLVEX_DEMO_DETACHED:-}" ] || { [ -t 0 ] && [ -t 1 ]; }; }; then
  trap - EXIT
  cat <<EOF
== tolvex demo: pairing
   left pane   the technician console (the dev server on $SERVER)
   right pane  the agent, started with no key: it shows its code
In the console, type  offers  to see the code, then  accept CODE  (the agent
asks its person: answer y on the right), or type  code  and enter that code
on the right. Switch panes with Ctrl+B then an arrow key; quit ends the demo.
EOF
  pair_in_tmux
  exit 0
fi

start_agent &
starter=$!
rc=0
"$PY" tools/devserver/devserver.py --host 127.0.0.1 --port "$PORT" --key "$KEY" || rc=$?
# A console that ends at once can end before the agent has started: wait for
# the starter, so the agent it starts is stopped on the way out too.
wait "$starter" 2>/dev/null || true
exit "$rc"
