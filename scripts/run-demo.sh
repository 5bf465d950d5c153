#!/usr/bin/env bash
# Runs the agent against the local control-plane simulator, for a first look.
#
# On a fresh Debian 12 machine, as root, from anywhere in the repository:
#     bash scripts/run-demo.sh
# It installs what is missing, builds the Linux agent, starts the simulator on
# loopback in the background (its request log goes to a file) and runs the
# agent in the foreground with a state folder of its own. Ctrl+C stops both.
#
# KORVEL_DEMO_PORT (default 8080) and KORVEL_DEMO_ADMIN_PORT (default 8081)
# choose the simulator's ports.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

port="${KORVEL_DEMO_PORT:-8080}"
admin_port="${KORVEL_DEMO_ADMIN_PORT:-8081}"
state_dir="$root/build/demo-state"
sim_log="$state_dir/simulator.log"

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target korvel-agent

mkdir -p "$state_dir"

sim_pid=""
stop_simulator() {
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
trap stop_simulator EXIT
# Ctrl+C before the agent runs: just stop the simulator.
trap 'exit 130' INT TERM

python3 tools/korvel_sim.py --port "$port" --admin-port "$admin_port" >"$sim_log" 2>&1 &
sim_pid=$!

# Wait until the simulator listens; give up if it ended (port taken, say).
for _ in $(seq 1 50); do
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "run-demo: the simulator did not start; its log ($sim_log) says:" >&2
    cat "$sim_log" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    break
  fi
  sleep 0.1
done

admin_hint="python3 tools/korvel_sim.py pair --all"
if [[ "$admin_port" != "8081" ]]; then
  admin_hint="python3 tools/korvel_sim.py --admin http://127.0.0.1:$admin_port pair --all"
fi

cat <<EOF

Korvel API simulator: http://127.0.0.1:$port (request log: $sim_log)
Starting the agent with its state in $state_dir/agent.json, one heartbeat every 5 s.

  - The pairing code appears in the log below ("Pair this server with code ...").
  - The QR image of the pairing link lies at $state_dir/pairing-qr.png,
    the code as text at $state_dir/pairing-code.txt.
  - To pair the agent, run in another terminal, in $root:
        $admin_hint
    The agent then logs "Agent paired successfully" and removes both files.
  - Ctrl+C stops the agent and the simulator.

EOF

# Ctrl+C reaches the agent, which ends cleanly with status 0; with a trap
# set, the script waits for that and then goes on, and the EXIT trap stops
# the simulator (which, started in the background, ignores Ctrl+C).
trap ':' INT
status=0
build/linux/agent/korvel-agent -api "http://127.0.0.1:$port" -state "$state_dir/agent.json" -interval 5s || status=$?
echo
echo "run-demo: agent ended with status $status; stopping the simulator."
exit "$status"
