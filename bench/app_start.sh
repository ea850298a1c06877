#!/usr/bin/env bash
# How long the application takes from its exec to its library shown, with
# an empty library, 200 and 10,000 VMs it has never seen:
#   bench/app_start.sh [build-dir] [runs] [sizes]
# (default build/bench, 3 runs, sizes "0 200 10000"). In a temporary home
# and system root, under a virtual X server of its own: the application's
# first start registers the service (the setup sheet), then for each size
# the VMs of the size before are removed and new ones made (new paths and
# ids, so no icon of theirs was ever set), the application's defaults put
# back as the setup left them, the service's `library` reply
# (with snapshots, as the application asks for it) is timed twice with the
# command-line tool, and the application is started twice, each time from
# its exec to the log's "Bootstrap status" line (the window on screen and
# the library shown), its resident memory read 3 s later. Prints a line
# each start, then the medians and the ratios:
#   start <size> first|second <s> s, rss <MiB> MiB (hwm <MiB> MiB)
#   ratio <size> first|second <r> (target <= 2): the start against the
#     empty library's start plus the `library` reply at that size
#   ratio memory <size> <r> (target <= 3): the resident memory at that size
#     against the empty library's
# Every process it started is ended by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-3}
sizes=${3:-0 200 10000}

app="$build/Corvane.app/Contents/MacOS/Corvane"
request="$build/service/tools/corvane-request"
agreement="$build/Corvane.app/Contents/Resources/EULA.txt"
for program in "$app" "$build/Corvane.app/Contents/Helpers/CorvaneService" "$request"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing; build Corvane, CorvaneService and corvane-request in $build first." >&2
    exit 1
  fi
done
if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is missing; install the xvfb package." >&2
  exit 1
fi

tree=$(mktemp -d)
pids=()
app_pid=""
finish() {
  local pid entry
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # What the application had started (the service, through the launchd
  # stand-in) runs under this tree's home: ended by its pid.
  for entry in /proc/[0-9]*; do
    if grep -qz "^HOME=$tree/" "$entry/environ" 2>/dev/null; then kill -KILL "${entry#/proc/}" 2>/dev/null || true; fi
  done
  # APP_START_LOGS=<folder> keeps the logs and the home there.
  if [ -n "${APP_START_LOGS:-}" ]; then mkdir -p "$APP_START_LOGS" && cp -a "$tree/." "$APP_START_LOGS/" 2>/dev/null || true; fi
  rm -rf "$tree"
}
trap finish EXIT

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export HOME="$tree/home" CORVANE_SYSTEM_ROOT="$tree/root" XDG_RUNTIME_DIR="$tree/xdg"
mkdir -p "$HOME/VMs" "$CORVANE_SYSTEM_ROOT" "$XDG_RUNTIME_DIR" "$HOME/Library/Preferences"
chmod 700 "$XDG_RUNTIME_DIR"
guilog="$HOME/Library/Application Support/Corvane/logs/CorvaneGUI.log"
# The agreement accepted, so that the window opens on the library.
hash=$(sha256sum "$agreement" | cut -d' ' -f1)
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>eula.acceptedVersion</key><string>2026-10-04</string><key>eula.acceptedHash</key><string>%s</string><key>eula.acceptedAt</key><date>2026-12-18T08:00:00Z</date></dict></plist>\n' \
  "$hash" >"$HOME/Library/Preferences/com.halvorn.corvane.plist"

# A display nobody else's X server holds.
display=""
for _ in $(seq 1 50); do
  n=$((150 + RANDOM % 60))
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    display=":$n"
    break
  fi
done
[ -n "$display" ] || { echo "No free X display found; end another X server and run again." >&2; exit 1; }
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$tree/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 40); do
  [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.25
done
[ -S "/tmp/.X11-unix/X${display#:}" ] || { echo "Xvfb did not start on $display; see $tree/xvfb.log." >&2; exit 1; }

# The service answers programs of its own bundle only: the tool goes where
# the bundle keeps its command-line tool, in a copy of its description.
tool="$tree/tool/Corvane.app/Contents/Helpers/corvane"
mkdir -p "$(dirname "$tool")"
cp "$build/Corvane.app/Contents/Info.plist" "$tree/tool/Corvane.app/Contents/"
cp "$request" "$tool"

logsize() { stat -c %s "$guilog" 2>/dev/null || echo 0; }
# Waits (at most 300 s) for a line matching $1 past the first $2 bytes.
wait_for_log() {
  local waited=0
  until tail -c +"$(($2 + 1))" "$guilog" 2>/dev/null | grep -q "$1"; do
    sleep 0.05
    waited=$((waited + 1))
    if [ "$waited" -gt 6000 ]; then
      echo "The application never logged \"$1\"; its log is $guilog." >&2
      exit 1
    fi
  done
}
# The time stamp (seconds since 1970) of the first line matching $1 past
# the first $2 bytes of the log.
logged_at() {
  local stamp
  stamp=$(tail -c +"$(($2 + 1))" "$guilog" | grep -m1 "$1" | cut -d' ' -f1)
  date -d "$stamp" +%s.%N
}
start_app() {
  DISPLAY=$display "$app" >>"$tree/app.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
}
stop_app() {
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
}
kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# The first start: the setup sheet registers the service, which then runs on.
from=$(logsize)
start_app
wait_for_log "Onboarding: service reachable" "$from"
stop_app
# The defaults as the setup left them: each size starts from them, so that
# no icon record, order or selection of an earlier size's VMs is left over.
defaults="$HOME/Library/Preferences/com.halvorn.corvane.plist"
cp "$defaults" "$tree/defaults.plist"

# Replaces the library's VMs with $1 new Linux VMs (new ids and paths).
make_library() {
  python3 - "$HOME/VMs" "$1" "$2" <<'EOF'
import json, os, shutil, sys, uuid
folder, size, round_ = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for entry in os.listdir(folder):
    if entry.endswith(".corvane"):
        shutil.rmtree(os.path.join(folder, entry))
for n in range(size):
    bundle = os.path.join(folder, "VM %s-%d.corvane" % (round_, n))
    os.mkdir(bundle)
    config = {"cpuCount": 2, "diskSizeGB": 1, "id": str(uuid.uuid4()).upper(),
              "macAddress": "02:%02x:%02x:%02x:%02x:%02x" % tuple(os.urandom(5)), "memoryMB": 512,
              "name": "VM %s-%d" % (round_, n), "os": "linux"}
    with open(os.path.join(bundle, "config.json"), "w") as out:
        json.dump(config, out, separators=(",", ":"))
    with open(os.path.join(bundle, "disk.img"), "w") as out:
        out.truncate(4096)
EOF
}
# Seconds of one `library` request through the tool.
time_library() {
  local began ended
  began=$EPOCHREALTIME
  "$tool" --timeout 120 '{"library": {"includeSnapshots": true}}' >"$tree/library.json" 2>>"$tree/request.log" ||
    { echo "The library request failed; see $tree/request.log." >&2; exit 1; }
  ended=$EPOCHREALTIME
  awk -v a="$began" -v b="$ended" 'BEGIN {printf "%.3f\n", b - a}'
}
# One start: prints "<seconds to the library shown> <rss KiB> <hwm KiB>".
time_start() {
  local from began shown rss hwm
  from=$(logsize)
  began=$EPOCHREALTIME
  start_app
  wait_for_log "Bootstrap status:" "$from"
  shown=$(logged_at "Bootstrap status:" "$from")
  sleep 3
  rss=$(kib "$app_pid" VmRSS)
  hwm=$(kib "$app_pid" VmHWM)
  stop_app
  awk -v a="$began" -v b="$shown" -v r="$rss" -v h="$hwm" 'BEGIN {printf "%.3f %d %d\n", b - a, r, h}'
}

results="$tree/results"
: >"$results"
for ((run = 1; run <= runs; run++)); do
  for size in $sizes; do
    make_library "$size" "r$run"
    cp "$tree/defaults.plist" "$defaults"
    cold=$(time_library)
    warm=$(time_library)
    echo "library $size run $run: reply $cold s (the scan of new bundles), again $warm s"
    echo "reply $size $warm" >>"$results"
    for which in first second; do
      read -r seconds rss hwm < <(time_start)
      echo "start $size $which run $run: $seconds s, rss $((rss / 1024)) MiB (hwm $((hwm / 1024)) MiB)"
      echo "start $size $which $seconds $rss $hwm" >>"$results"
    done
  done
done

uptime
awk '
  function median(list,   n, i, j, t, v) {
    n = split(list, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((n + 1) / 2)]
  }
  $1 == "reply" { reply[$2] = reply[$2] " " $3 }
  $1 == "start" { key = $2 " " $3; start[key] = start[key] " " $4; rss[key] = rss[key] " " $5; hwm[key] = hwm[key] " " $6
                  if (!($2 in seen)) { seen[$2] = 1; order[++sizes] = $2 } }
  END {
    empty = median(start["0 first"]); emptyRss = median(rss["0 first"])
    for (i = 1; i <= sizes; i++) {
      size = order[i]; r = median(reply[size])
      printf "median %s: library reply %.3f s", size, r
      for (w = 1; w <= 2; w++) {
        which = (w == 1) ? "first" : "second"; key = size " " which
        printf ", %s start %.3f s (rss %d MiB, hwm %d MiB)", which, median(start[key]), median(rss[key]) / 1024, median(hwm[key]) / 1024
      }
      printf "\n"
      for (w = 1; w <= 2; w++) {
        which = (w == 1) ? "first" : "second"; key = size " " which
        printf "ratio %s %s %.2f (target <= 2): %.3f s against %.3f s (empty library) + %.3f s (reply)\n", size, which,
          median(start[key]) / (empty + r), median(start[key]), empty, r
      }
      printf "ratio memory %s %.2f (target <= 3): rss %d MiB against %d MiB\n", size, median(rss[size " first"]) / emptyRss,
        median(rss[size " first"]) / 1024, emptyRss / 1024
    }
  }' "$results"
