#!/usr/bin/env bash
# Installs what is missing, builds the installed tree and shows it, starts
# CorvaneService for this user, and gives the library a "Demo" VM to start.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF
cmake --build build/release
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
  display_number=91
  Xvfb ":$display_number" -screen 0 1600x1000x24 -nolisten tcp > /dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 50); do xdpyinfo -display ":$display_number" > /dev/null 2>&1 && break; sleep 0.1; done
  DISPLAY=":$display_number" "$corvane" > /dev/null 2>&1 &
  corvane_pid=$!
  # The window needs a moment to draw its first frame.
  sleep 3
  DISPLAY=":$display_number" import -window root "$shot"
  kill "$corvane_pid" 2> /dev/null || true
  kill "$xvfb_pid" 2> /dev/null || true
  echo "No display here: Corvane ran under Xvfb; its main window: $shot"
fi
