#!/usr/bin/env bash
# How often the long-running programs wake while nothing happens:
#   bench/idle_wakeups.sh [build-dir] [settle-seconds] [count-seconds]
#   bench/idle_wakeups.sh app [build-dir] [settle-seconds] [count-seconds]
# The second form counts the application, Corvane, in the states a new user
# meets (see the end of this file); the first the service and its helpers:
# Starts, in a temporary home, CorvaneService, a runner with its window on
# Qt's offscreen platform, a headless runner, the network host and the Linux
# agent on a simulated guest. Each runner's Linux VM is a real qemu machine
# whose 4 KiB disk is empty, so its firmware counts down ("Press ESC in N
# seconds") and then rests at its shell prompt: the count waits (at most
# IDLE_WAKEUPS_GUEST_WAIT seconds, 120) until both runners' console logs show
# that prompt, and says what each guest was doing. Then it lets everything
# settle (5 s) and counts each process's context
# switches, voluntary and involuntary, of all its threads, over 10 s (the
# application's states with a running VM over a minute), from
# /proc/<pid>/task/*/status. Prints one line a process:
#   idle <name> <n> a second: <v> from sleep, <p> preempted (<threads>; target <= 10)
# where "from sleep" counts the voluntary switches (a thread that slept and
# woke: a real wake-up) and "preempted" the others, which a loaded machine
# adds to a thread that had work. The application's lines also give the
# milliseconds a second its threads spent on a processor, and its form ends
# with a table of the states, each "<n> (<v>) <ms>ms".
# Every process it started is ended by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = app ]; then
  mode=app
  shift
else
  mode=service
fi
build=${1:-build/bench}
settle=${2:-5}
span=${3:-10}

# Context switches of every thread of a process, one "<thread id> <count>
# <voluntary count> <thread name> <nanoseconds on a processor>" line each. A
# voluntary switch is a thread that slept and woke; the others are
# preemptions, which a loaded machine adds to a thread that had work. The
# time on a processor (schedstat) is what the load changes least. Read by
# the shell itself: a reader forked for every thread made a snapshot take
# a large part of a second on a loaded machine, so that a count ended that
# much later than it meant to.
switches() {
  local task key value name slept sum ran
  for task in /proc/"$1"/task/*; do
    name="" slept=0 sum=0 ran=0
    { while read -r key value _; do
        case $key in
          Name:) name=$value ;;
          voluntary_ctxt_switches:) slept=$value sum=$((sum + value)) ;;
          nonvoluntary_ctxt_switches:) sum=$((sum + value)) ;;
        esac
      done <"$task/status"; } 2>/dev/null || continue
    { read -r ran _ <"$task/schedstat"; } 2>/dev/null || ran=0
    echo "${task##*/} $sum $slept $name $ran"
  done
}

# Prints "<label> <wake-ups per second> (<threads>...)" for process $2 over
# the count span (or $4 seconds), from the switches of all its threads.
# With $5, an end as seconds since 1970, the count ends then instead. The
# rates are over the time between the two snapshots as it passed; the end
# of the second is left in counted_until.
count_process() {
  local label=$1 pid=$2 target=$3 s=${4:-$span} until=${5:-} scratch probe="" from pause
  scratch=$(mktemp)
  # IDLE_WAKEUPS_PROBE=<command> runs beside each count, given PID, LABEL
  # and SPAN (for instance a scheduler trace or strace of the process; what
  # it prints goes to IDLE_WAKEUPS_PROBE_LOG). A probe that attaches to the
  # process adds its own switches to the count.
  if [ -n "${IDLE_WAKEUPS_PROBE:-}" ]; then
    PID=$pid LABEL=$label SPAN=$s bash -c "$IDLE_WAKEUPS_PROBE" >>"${IDLE_WAKEUPS_PROBE_LOG:-/dev/null}" 2>&1 &
    probe=$!
  fi
  from=$EPOCHREALTIME
  switches "$pid" >"$scratch.before"
  pause=$(awk -v from="$from" -v s="$s" -v until="$until" -v now="$EPOCHREALTIME" 'BEGIN {
    end = (until != "") ? until : from + s; printf "%.3f\n", (end > now) ? end - now : 0 }')
  sleep "$pause"
  switches "$pid" >"$scratch.after"
  counted_until=$EPOCHREALTIME
  s=$(awk -v a="$from" -v b="$counted_until" 'BEGIN {printf "%.3f\n", b - a}')
  if [ -n "$probe" ]; then wait "$probe" || true; fi
  # IDLE_WAKEUPS_THREADS=1 adds the threads that woke, by name, each
  # "<all> (<from sleep>)".
  awk -v name="$label" -v s="$s" -v target="$target" -v each="${IDLE_WAKEUPS_THREADS:-}" -v results="$tree/results" '
    FNR == NR { before[$1] = $2; sleptBefore[$1] = $3; ranBefore[$1] = $5; next }
    {
      woke = $2 - (($1 in before) ? before[$1] : 0); total += woke; threads++
      sleptHere = $3 - (($1 in sleptBefore) ? sleptBefore[$1] : 0); slept += sleptHere
      ran += $5 - (($1 in ranBefore) ? ranBefore[$1] : 0)
      if (woke > 0) { byName[$4] += woke; sleptByName[$4] += sleptHere }
    }
    END {
      printf "idle %s %.1f a second: %.1f from sleep, %.1f preempted, %.2f ms on a processor (%d threads; target <= %s)\n", name, total / s, slept / s, (total - slept) / s, ran / s / 1e6, threads, target
      printf "%s %.1f %.1f %.2f\n", name, total / s, slept / s, ran / s / 1e6 >> results
      if (each != "") for (thread in byName) printf "  %s %.1f (%.1f)\n", thread, byName[thread] / s, sleptByName[thread] / s
    }' \
    "$scratch.before" "$scratch.after"
  rm -f "$scratch" "$scratch.before" "$scratch.after"
}

tree=$(mktemp -d)
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # What the programs started on their own (a network host the service
  # launched, the service the application had launchd start) runs under a
  # home of this tree too: ended by its pid.
  local entry
  for entry in /proc/[0-9]*; do
    if grep -qz "^HOME=$tree/" "$entry/environ" 2>/dev/null; then kill -KILL "${entry#/proc/}" 2>/dev/null || true; fi
  done
  # IDLE_WAKEUPS_LOGS=<folder> keeps the programs' logs and home there.
  if [ -n "${IDLE_WAKEUPS_LOGS:-}" ]; then mkdir -p "$IDLE_WAKEUPS_LOGS" && cp -a "$tree/." "$IDLE_WAKEUPS_LOGS/"; fi
  rm -rf "$tree"
}
trap finish EXIT

if [ "$mode" = app ]; then
  # The application as a new user meets it, on Qt's offscreen platform and,
  # when Xvfb is installed, under a virtual X server: the first-run setup
  # sheet, an empty library, 200 VMs, one of them running, that VM's page
  # shown (running-vm-page), the connecting
  # overlay before anything is registered (unregistered-overlay), the
  # connecting overlay (the service stopped, so the connection stays
  # pending) and the
  # overlay while the service is still starting (no socket yet). Each is
  # counted over the span after the settling time. The overlay only lasts
  # 12 s from the start of the connection: it is counted from half a second
  # after its explanation was drawn (2 s after it was shown) to half a
  # second before the 12 s are up, both read from the time stamps of the
  # application's log lines (about 9 s). The start-up peak
  # resident memory (VmHWM) is set against the resident size 10 s after the
  # start.
  app="$build/Corvane.app/Contents/MacOS/Corvane"
  # For the running VM: the runner the service launches, and the tool that
  # asks the service to start it.
  runner="$build/Corvane.app/Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner"
  request="$build/service/tools/corvane-request"
  agreement="$build/Corvane.app/Contents/Resources/EULA.txt"
  if [ ! -x "$app" ] || [ ! -x "$build/Corvane.app/Contents/Helpers/CorvaneService" ]; then
    echo "$app or its service is missing; build Corvane and CorvaneService in $build first." >&2
    exit 1
  fi
  unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
  hash=$(sha256sum "$agreement" | cut -d' ' -f1)
  # A new user's home and system folders under the tree, one per platform.
  fresh_home() {
    export HOME="$tree/$1/home" CORVANE_SYSTEM_ROOT="$tree/$1/root" XDG_RUNTIME_DIR="$tree/$1/xdg"
    mkdir -p "$HOME/VMs" "$CORVANE_SYSTEM_ROOT" "$XDG_RUNTIME_DIR" "$HOME/Library/Preferences"
    chmod 700 "$XDG_RUNTIME_DIR"
    guilog="$HOME/Library/Application Support/Corvane/logs/CorvaneGUI.log"
    # The agreement accepted, so the window opens on the library.
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>eula.acceptedVersion</key><string>2026-10-04</string><key>eula.acceptedHash</key><string>%s</string><key>eula.acceptedAt</key><date>2026-12-18T08:00:00Z</date></dict></plist>\n' \
      "$hash" >"$HOME/Library/Preferences/com.halvorn.corvane.plist"
  }

  app_pid=""
  # Starts the application on platform $1 ("offscreen" or an X display),
  # given the bundles that follow to open.
  start_app() {
    local platform=$1
    shift
    if [ "$platform" = offscreen ]; then
      QT_QPA_PLATFORM=offscreen "$app" "$@" >>"$tree/app.log" 2>&1 &
    else
      DISPLAY=$platform "$app" "$@" >>"$tree/app.log" 2>&1 &
    fi
    app_pid=$!
    pids+=("$app_pid")
  }
  stop_app() {
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  }
  # Waits (at most 90 s) until the application's log has a line matching $1
  # past the first $2 bytes.
  wait_for_log() {
    local pattern=$1 from=$2 waited=0
    until tail -c +"$((from + 1))" "$guilog" 2>/dev/null | grep -q "$pattern"; do
      sleep 0.5
      waited=$((waited + 1))
      if [ "$waited" -gt 180 ]; then
        echo "The application never logged \"$pattern\"; its log is $guilog." >&2
        exit 1
      fi
    done
  }
  logsize() { stat -c %s "$guilog" 2>/dev/null || echo 0; }
  # The time stamp (seconds since 1970) of the first line matching $1 past
  # the first $2 bytes of the application's log.
  logged_at() {
    local stamp
    stamp=$(tail -c +"$(($2 + 1))" "$guilog" | grep -m1 "$1" | cut -d' ' -f1)
    date -d "$stamp" +%s.%N
  }
  service_pid() {
    local entry
    for entry in /proc/[0-9]*; do
      if grep -qzx "HOME=$HOME" "$entry/environ" 2>/dev/null && [ "$(cat "$entry/comm" 2>/dev/null)" = CorvaneService ]; then
        echo "${entry#/proc/}"
        return
      fi
    done
  }
  # IDLE_WAKEUPS_STATES="<state> ..." counts only those states (the names
  # of the table's first column); the others still run, as far as the
  # counted ones need them (the setup registers the service, the running
  # VM is still running behind the overlay), without their settling time.
  wanted() { [ -z "${IDLE_WAKEUPS_STATES:-}" ] || [[ " $IDLE_WAKEUPS_STATES " == *" $1 "* ]]; }
  # Settles, then counts state $1 of the running application.
  settle_and_count() {
    if wanted "$1"; then
      sleep "$settle"
      count_process "app-$where-$1" "$app_pid" 5 "${2:-$span}"
    fi
  }
  # While a VM runs, the application's slowest periodic work is the host
  # network snapshot, taken at least once a minute (its tools run on the
  # pool): a count of 10 s held it whole one time in six and none of it the
  # other five, so those states are counted over a minute, at least.
  running_span=$((span > 60 ? span : 60))
  # Starts the application on $platform while the service can't answer and
  # counts state $1 behind the connecting overlay. The count's window comes
  # from the log's own time stamps, not from when the script saw the lines:
  # it starts half a second after the overlay explained the wait (2 s after
  # it was shown) and ends $2 seconds (11.5: half a second before the window
  # is revealed anyway, 12 s after the connection began) after the
  # connection's start.
  count_overlay() {
    from=$(logsize)
    start_app "$platform"
    wait_for_log "VMLibrary bootstrap started" "$from"
    wait_for_log "Connecting overlay explains the wait.\|Bootstrap status:" "$from"
    # An overlay that went before it explained the wait (the start-up
    # found nothing to wait for) leaves no span to count: its life is the
    # figure.
    if ! tail -c +"$((from + 1))" "$guilog" | grep -q "Connecting overlay explains the wait."; then
      shown=$(logged_at "Connecting overlay shown." "$from")
      gone=$(logged_at "Bootstrap status:" "$from")
      echo "idle app-$where-$1: the overlay went $(awk -v a="$gone" -v b="$shown" 'BEGIN {printf "%.2f", a - b}') s after it was shown, before it explained the wait; nothing to count"
      stop_app
      return
    fi
    began=$(logged_at "VMLibrary bootstrap started" "$from")
    shown=$(logged_at "Connecting overlay shown." "$from")
    explained=$(logged_at "Connecting overlay explains the wait." "$from")
    read -r pause window until < <(awk -v now="$(date +%s.%N)" -v began="$began" -v explained="$explained" -v last="${2:-11.5}" 'BEGIN {
      start = explained + 0.5; if (start < now) start = now
      printf "%.3f %.3f %.3f\n", start - now, began + last - start, began + last }')
    echo "$1: overlay shown $(awk -v a="$shown" -v b="$began" 'BEGIN {printf "%+.2f", a - b}') s from the connection's start, explained $(awk -v a="$explained" -v b="$shown" 'BEGIN {printf "%.2f", a - b}') s after; counted over $window s"
    sleep "$pause"
    # It ends at its planned moment, whenever it began.
    count_process "app-$where-$1" "$app_pid" 5 "$window" "$until"
    # A count whose last snapshot came after the window was revealed holds
    # the reveal's fade (the pictures of the window drawn once, and the
    # frames blending them): left out of the table, as the loaded machine
    # made it, not the overlay.
    local ended="revealing the window anyway\|Bootstrap status:"
    wait_for_log "$ended" "$from"
    revealed=$(logged_at "$ended" "$from")
    if awk -v a="$counted_until" -v b="$revealed" 'BEGIN {exit !(a >= b)}'; then
      echo "  (left out: the count ended $(awk -v a="$counted_until" -v b="$revealed" 'BEGIN {printf "%.2f", a - b}') s after the window was revealed)"
      sed -i '$d' "$tree/results"
    fi
    stop_app
  }
  memory() { awk '/^(VmHWM|VmRSS):/ {printf "%s %d MiB  ", $1, $2 / 1024}' "/proc/$1/status"; }

  platforms=(offscreen)
  xvfb_pid=""
  if command -v Xvfb >/dev/null; then
    # A display nobody else's X server holds (other runs of this script
    # may be counting beside this one).
    display=""
    for _ in $(seq 1 50); do
      n=$((90 + RANDOM % 60))
      if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
        display=":$n"
        break
      fi
    done
    if [ -n "$display" ]; then
      Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$tree/xvfb.log" 2>&1 &
      xvfb_pid=$!
      pids+=("$xvfb_pid")
      # Ready once its socket is there (on a loaded machine that may take
      # more than a second; an application that can't reach it aborts).
      for _ in $(seq 1 40); do
        [ -S "/tmp/.X11-unix/X${display#:}" ] && break
        sleep 0.25
      done
    fi
    # One that lost the display to a server started meanwhile has ended.
    if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
      platforms+=("$display")
    else
      echo "idle app-xvfb skipped: Xvfb found no free display; see $tree/xvfb.log."
    fi
  fi

  for platform in "${platforms[@]}"; do
    where=$([ "$platform" = offscreen ] && echo offscreen || echo xvfb)
    # Nothing registered yet, as a new user's first start finds it: the
    # overlay while the start-up looks for a service no launch agent can
    # start. In a home of its own, as the application registers the service
    # once the overlay has gone.
    if wanted unregistered-overlay; then
      fresh_home "$where-unregistered"
      count_overlay unregistered-overlay
    fi
    # A fresh start: nothing registered, so the setup sheet registers the
    # service and stays up (the network helper can't be installed here).
    fresh_home "$where"
    from=$(logsize)
    start_app "$platform"
    if wanted setup-sheet; then
      sleep 10
      echo "memory $where start-up: $(memory "$app_pid")"
    fi
    wait_for_log "Onboarding: service reachable" "$from"
    settle_and_count setup-sheet
    stop_app
    # The service registered, a second start connects at once: the empty
    # library.
    from=$(logsize)
    start_app "$platform"
    wait_for_log "Subscribed to control-plane events" "$from"
    settle_and_count empty-library
    stop_app
    # 200 VMs in the default storage location.
    for n in $(seq 1 200); do
      bundle="$HOME/VMs/VM $n.corvane"
      mkdir -p "$bundle"
      printf '{"cpuCount":2,"diskSizeGB":1,"id":"%s","macAddress":"02:00:00:00:%02x:%02x","memoryMB":512,"name":"VM %d","os":"linux"}' \
        "$(tr a-f A-F </proc/sys/kernel/random/uuid)" $((n / 256)) $((n % 256)) "$n" >"$bundle/config.json"
      truncate -s 4096 "$bundle/disk.img"
    done
    from=$(logsize)
    start_app "$platform"
    wait_for_log "Subscribed to control-plane events" "$from"
    settle_and_count 200-vms
    stop_app
    # One of them running, headless on the simulated machine, started
    # through the service as the command-line tool would.
    if [ -x "$request" ] && [ -x "$runner" ]; then
      # The service answers programs of its own bundle only: the tool goes
      # where the bundle keeps its command-line tool, in a copy of the
      # bundle's description.
      tool="$tree/tool/Corvane.app/Contents/Helpers/corvane"
      mkdir -p "$(dirname "$tool")"
      cp "$build/Corvane.app/Contents/Info.plist" "$tree/tool/Corvane.app/Contents/"
      cp "$request" "$tool"
      "$tool" --timeout 60 '{"start": {"selector": "VM 1", "headless": true, "recovery": false}}' \
        >>"$tree/request.log" 2>&1 || echo "VM 1 did not start; see $tree/request.log." >&2
      from=$(logsize)
      start_app "$platform"
      wait_for_log "Subscribed to control-plane events" "$from"
      settle_and_count one-running-vm "$running_span"
      stop_app
      # The running VM's page shown: the application opened on its bundle
      # selects it once the library is loaded. Its display tile asks for a
      # frame every 3 s, so the bound is 5 and a third.
      if wanted running-vm-page; then
        from=$(logsize)
        start_app "$platform" "$HOME/VMs/VM 1.corvane"
        wait_for_log "Subscribed to control-plane events" "$from"
        sleep "$settle"
        count_process "app-$where-running-vm-page" "$app_pid" 5.33 "$running_span"
        stop_app
      fi
    else
      echo "idle app-$where-one-running-vm skipped: build CorvaneVMRunner and corvane-request in $build"
    fi
    # The service stopped: the connection stays pending behind the overlay.
    # IDLE_WAKEUPS_REPEAT=<n> counts it n times in a row, each a new start.
    rounds=$(wanted connecting-overlay && echo "${IDLE_WAKEUPS_REPEAT:-1}" || echo 0)
    for ((round = 1; round <= rounds; round++)); do
      service=$(service_pid)
      [ -n "$service" ] && kill -STOP "$service"
      count_overlay connecting-overlay
      [ -n "$service" ] && kill -CONT "$service"
    done
    # The service still starting, as its clients see it: its process is
    # there but its socket isn't yet (moved aside while the service is
    # stopped, put back after), so the application waits for the socket
    # behind the overlay.
    if wanted service-starting; then
      service=$(service_pid)
      socket="$HOME/.corvane/xpc/com.halvorn.corvane.service"
      if [ -n "$service" ] && [ -S "$socket" ]; then
        kill -STOP "$service"
        mv "$socket" "$socket.aside"
        # The wait for a socket gives up after 10 s, and the overlay goes
        # with it: counted until 9.5 s.
        count_overlay service-starting 9.5
        mv "$socket.aside" "$socket"
        kill -CONT "$service"
      else
        echo "idle app-$where-service-starting skipped: no service serving $socket"
      fi
    fi
  done
  # The figures again as a table: every wake-up a second, in brackets
  # those of threads that slept and woke (the rest are preemptions), then
  # the milliseconds a second on a processor.
  awk '
    { split($1, part, "-"); where = part[2]; state = substr($1, length("app-" where "-") + 1)
      if (!(state in seen)) { seen[state] = 1; order[++states] = state }
      # A state counted more than once (IDLE_WAKEUPS_REPEAT) lists each count.
      count = sprintf("%s (%s) %sms", $2, $3, $4)
      if ((state, where) in figure) count = figure[state, where] ", " count
      figure[state, where] = count }
    END {
      printf "%-22s %-22s %-22s\n", "state", "offscreen", "xvfb"
      for (i = 1; i <= states; i++) {
        state = order[i]
        printf "%-22s %-22s %-22s\n", state, ((state, "offscreen") in figure) ? figure[state, "offscreen"] : "-",
          ((state, "xvfb") in figure) ? figure[state, "xvfb"] : "-"
      }
    }' "$tree/results"
  exit 0
fi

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
  # The serial console on, so the guest's console.log tells when the
  # firmware rests at its prompt.
  printf '{"cpuCount":2,"diskSizeGB":1,"id":"%s","macAddress":"%s","memoryMB":512,"name":"%s","os":"linux","serialConsole":true}' \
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

# What each runner's guest is doing: "at rest at its firmware's shell
# prompt" once its console shows the prompt after the countdown, else what
# its console showed last (a guest that never got there is counted anyway,
# and says so).
guest_doing() {
  local log="$1/console.log" last
  if [ -f "$log" ] && tr -d '\r' <"$log" | grep -aq 'Shell> *$\|Shell> '; then
    echo "at rest at its firmware's shell prompt"
    return 0
  fi
  last=$({ tr -d '\r' <"$log"; } 2>/dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | grep -a . | tail -n 1 | cut -c1-80) || last=""
  echo "still busy (its console's last line: \"${last:-nothing yet}\")"
  return 1
}
waited=0
limit=${IDLE_WAKEUPS_GUEST_WAIT:-120}
until { guest_doing "$window_bundle" >/dev/null && guest_doing "$headless_bundle" >/dev/null; } || [ "$waited" -ge "$((limit * 2))" ]; do
  if ! kill -0 "$window_pid" 2>/dev/null || ! kill -0 "$headless_pid" 2>/dev/null; then break; fi
  sleep 0.5
  waited=$((waited + 1))
done
echo "guest runner-window: $(guest_doing "$window_bundle") after $(awk -v w="$waited" 'BEGIN {print w / 2}') s"
echo "guest runner-headless: $(guest_doing "$headless_bundle") after $(awk -v w="$waited" 'BEGIN {print w / 2}') s"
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
  # IDLE_WAKEUPS_THREADS=1 adds the threads that woke, by name, each
  # "<all> (<from sleep>)".
  awk -v name="${names[$i]}" -v s="$span" -v each="${IDLE_WAKEUPS_THREADS:-}" '
    FNR == NR { before[$1] = $2; sleptBefore[$1] = $3; next }
    {
      woke = $2 - (($1 in before) ? before[$1] : 0); total += woke
      sleptHere = $3 - (($1 in sleptBefore) ? sleptBefore[$1] : 0); slept += sleptHere; threads++
      if (woke > 0) { byName[$4] += woke; sleptByName[$4] += sleptHere }
    }
    END {
      printf "idle %s %.1f a second: %.1f from sleep, %.1f preempted (%d threads; target <= 10)\n", name, total / s, slept / s, (total - slept) / s, threads
      if (each != "") for (thread in byName) printf "  %s %.1f (%.1f)\n", thread, byName[thread] / s, sleptByName[thread] / s
    }' "$tree/before.$i" "$tree/after.$i"
done
