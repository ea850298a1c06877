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
