#!/usr/bin/env bash
# Installs what is missing, builds the installed tree and shows it, starts
# CorvaneService for this user, and gives the library a "Demo" VM to start.
# With --build-only it stops once the installed tree is built (CI builds it
# so beside the tests, then runs this command in full).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/need-space.sh build/release 3
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
# The installed tree and the request driver the demo below talks through;
# the tests' harnesses and drivers are left out of a build without tests.
cmake --build build/release --target all corvane-request
if [ "${1:-}" = "--build-only" ]; then exit 0; fi
app=build/release/Corvane.app
echo
echo "Installed tree: $app"
find "$app" -mindepth 1 | sed "s|^$app/|  |" | sort
echo
echo "Build: $(grep -A1 CFBundleShortVersionString "$app/Contents/Info.plist" | tail -1 | sed 's/.*<string>\(.*\)<\/string>.*/\1/')"

# The control service, registered for this user and started through the
# launch-agent stand-in. Registering twice changes nothing, and kickstart -k
# replaces a service an earlier run started, so this build is the one serving.
service="$app/Contents/Helpers/CorvaneService"
"$service" install-agent
"$app/Contents/Resources/platform-tools/launchctl" kickstart -k "gui/$(id -u)/com.halvorn.corvane.service" > /dev/null
echo
echo "CorvaneService status:"
"$service" status

# Corvane's entry and icon in the desktop's application menu, for this tree.
"$app/Contents/Resources/platform-tools/corvane-desktop-entry" install "$app" > /dev/null

# A Linux VM named "Demo" when the library is empty, the library, and Demo
# started without its window, through the request driver the build leaves
# beside the installed tree.
echo
scripts/demo-vm.sh "$app" build/release/service/tools/corvane-request

# The desktop application on the user's display; where there is none, under
# a virtual X server, with a picture of its main window in the build folder.
corvane="$app/Contents/MacOS/Corvane"
echo
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening Corvane on your display."
  "$corvane" > /dev/null 2>&1 &
else
  shot="$PWD/build/release/corvane-main-window.png"
  rm -f "$shot"
  # Xvfb picks a free display itself and writes its number to the pipe.
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$display_file" > /dev/null 2>&1 &
  xvfb_pid=$!
  corvane_pid=""
  # Ends what this step started; the script's own exit status stays.
  finish() {
    local status=$?
    if [ -n "$corvane_pid" ]; then kill "$corvane_pid" 2> /dev/null || true; wait "$corvane_pid" 2> /dev/null || true; fi
    kill "$xvfb_pid" 2> /dev/null || true
    wait "$xvfb_pid" 2> /dev/null || true
    rm -f "$display_file"
    exit "$status"
  }
  trap finish EXIT
  # Each wait below gives up after its limit, never after a guess of how long
  # drawing takes: the machine may be busy.
  for _ in $(seq 1 300); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || { echo "Xvfb didn't start, so there is no picture of Corvane; install xvfb and run this again." >&2; exit 1; }
  export DISPLAY=":$(head -1 "$display_file")"
  "$corvane" > /dev/null 2>&1 &
  corvane_pid=$!
  # The main window, once it is on the screen and has drawn more than a
  # blank background.
  # Qt keeps small helper windows of the same name: the main window is the
  # largest one.
  main_window() {
    xwininfo -root -children 2> /dev/null | awk '
      $2 == "\"Corvane\":" {
        for (i = 3; i <= NF; i++) if (split($i, size, /[x+]/) >= 2 && size[1] ~ /^[0-9]+$/ && size[2] ~ /^[0-9]+$/) {
          if (size[1] * size[2] > best) { best = size[1] * size[2]; id = $1 }
          break
        }
      }
      END { if (best > 10000) print id }'
  }
  for _ in $(seq 1 600); do
    kill -0 "$corvane_pid" 2> /dev/null || break
    window=$(main_window)
    # Read whole, not through grep -q: with pipefail a reader that stops
    # early fails the writer.
    state=""
    [ -n "$window" ] && state=$(xwininfo -id "$window" 2> /dev/null || true)
    if [[ $state == *IsViewable* ]] && import -window "$window" "png:$shot.tmp" 2> /dev/null &&
      [ "$(convert "$shot.tmp" -format %k info: 2> /dev/null || echo 0)" -gt 64 ]; then
      mv "$shot.tmp" "$shot"
      break
    fi
    sleep 0.2
  done
  rm -f "$shot.tmp"
  if [ ! -s "$shot" ]; then
    echo "Corvane's main window didn't appear under Xvfb, so there is no picture of it; see its log, ~/Library/Application Support/Corvane/logs/CorvaneGUI.log." >&2
    exit 1
  fi
  echo "No display here: Corvane ran under Xvfb; its main window: $shot"
fi
