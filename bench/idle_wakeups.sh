#!/usr/bin/env bash
# How often the long-running programs wake while nothing happens:
#   bench/idle_wakeups.sh [build-dir] [settle-seconds] [count-seconds]
# Starts, in a temporary home, CorvaneService, a runner with its window on
# Qt's offscreen platform, a headless runner, the network host and the Linux
# agent on a simulated guest; lets them settle (5 s), then counts each process's context
# switches, voluntary and involuntary, of all its threads, over 10 s, from
# /proc/<pid>/task/*/status. Prints one line a process:
#   idle <name> <wake-ups per second> (<threads>; target <= 10)
# Every process it started is ended by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/h}
settle=${2:-5}
span=${3:-10}

service="$build/Corvane.app/Contents/Helpers/CorvaneService"
runner="$build/Corvane.app/Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner"
agent="$build/agents/linux/corvane-agent"
networkhost="$build/Corvane.app/Contents/Helpers/CorvaneNetworkHost.app/Contents/MacOS/CorvaneNetworkHost"
for program in "$service" "$runner" "$agent" "$networkhost"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing; build CorvaneService, CorvaneVMRunner, CorvaneNetworkHost and corvane-agent in $build first." >&2
    exit 1
  fi
done

tree=$(mktemp -d)
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # What the programs started on their own (a network host the service
  # launched) runs under this home too: ended by its pid.
  local entry
  for entry in /proc/[0-9]*; do
    if grep -qzx "HOME=$tree/home" "$entry/environ" 2>/dev/null; then kill -KILL "${entry#/proc/}" 2>/dev/null || true; fi
  done
  # IDLE_WAKEUPS_LOGS=<folder> keeps the programs' logs and home there.
  if [ -n "${IDLE_WAKEUPS_LOGS:-}" ]; then mkdir -p "$IDLE_WAKEUPS_LOGS" && cp -a "$tree/." "$IDLE_WAKEUPS_LOGS/"; fi
  rm -rf "$tree"
}
trap finish EXIT

export HOME="$tree/home"
# Every program's system folders under the temporary tree, also those the
# service launches itself.
export CORVANE_SYSTEM_ROOT="$tree/root"
mkdir -p "$CORVANE_SYSTEM_ROOT"
export XDG_RUNTIME_DIR="$tree/xdg"
mkdir -p "$HOME/VMs" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# A Linux VM bundle: its configuration and an empty disk.
make_vm() {
  local name=$1 id mac bundle
  id=$(tr a-f A-F </proc/sys/kernel/random/uuid)
  mac=$(od -An -N5 -tx1 /dev/urandom | awk '{printf "02:%s:%s:%s:%s:%s", $1, $2, $3, $4, $5}')
  bundle="$HOME/VMs/$name.corvane"
  mkdir -p "$bundle"
  printf '{"cpuCount":2,"diskSizeGB":1,"id":"%s","macAddress":"%s","memoryMB":512,"name":"%s","os":"linux"}' \
    "$id" "$mac" "$name" >"$bundle/config.json"
  truncate -s 4096 "$bundle/disk.img"
  echo "$id $bundle"
}

# The network host first: a service that finds none running launches one,
# and a second copy would refuse to start.
"$networkhost" >"$tree/networkhost.log" 2>&1 &
pids+=($!)
networkhost_pid=$!
sleep 0.5

"$service" serve >"$tree/service.log" 2>&1 &
pids+=($!)
service_pid=$!

# The runners report to the service; give it a moment to listen.
sleep 1
read -r window_id window_bundle < <(make_vm "Idle Window")
QT_QPA_PLATFORM=offscreen "$runner" run --vm-id "$window_id" --bundle-path "$window_bundle" --show-window 1 \
  >"$tree/runner-window.log" 2>&1 &
pids+=($!)
window_pid=$!

read -r headless_id headless_bundle < <(make_vm "Idle Headless")
"$runner" run --vm-id "$headless_id" --bundle-path "$headless_bundle" --show-window 0 \
  >"$tree/runner-headless.log" 2>&1 &
pids+=($!)
headless_pid=$!

# The simulated guest: vsock port P is the Unix socket dev/vsock/P below it.
guest="$tree/guest"
mkdir -p "$guest/dev/vsock" "$guest/usr/bin" "$guest/etc" "$guest/var/lib"
CORVANE_SYSTEM_ROOT="$guest" "$agent" run >"$tree/agent.log" 2>&1 &
pids+=($!)
agent_pid=$!

# Context switches of every thread of a process, one "<thread id> <count>"
# line each.
switches() {
  local status
  for status in /proc/"$1"/task/*/status; do
    awk -v task="$(basename "$(dirname "$status")")" \
      '/^(voluntary|nonvoluntary)_ctxt_switches:/ {sum += $2} END {print task, sum + 0}' "$status" 2>/dev/null || true
  done
}

sleep "$settle"
names=(service runner-window runner-headless networkhost agent)
watched=("$service_pid" "$window_pid" "$headless_pid" "$networkhost_pid" "$agent_pid")
for i in "${!watched[@]}"; do
  if ! kill -0 "${watched[$i]}" 2>/dev/null; then
    echo "The ${names[$i]} process ended during the settling time; its log:" >&2
    cat "$tree/${names[$i]}.log" >&2
    exit 1
  fi
done
for i in "${!watched[@]}"; do switches "${watched[$i]}" >"$tree/before.$i"; done
sleep "$span"
# A thread that started meanwhile counts from zero; one that ended took its
# last switches with it (its count before is not subtracted).
for i in "${!watched[@]}"; do
  switches "${watched[$i]}" >"$tree/after.$i"
  awk -v name="${names[$i]}" -v s="$span" '
    FNR == NR { before[$1] = $2; next }
    { total += $2 - (($1 in before) ? before[$1] : 0); threads++ }
    END { printf "idle %s %.1f (%d threads; target <= 10)\n", name, total / s, threads }' "$tree/before.$i" "$tree/after.$i"
done
