#!/usr/bin/env bash
# Gives the library a VM to try things with and starts it, through the running
# CorvaneService:
#   scripts/demo-vm.sh <Corvane.app> <corvane-request>
# When the library is empty it creates a Linux VM named "Demo" (a library that
# holds any VM gets none) whose disk is a sparse copy of the build's bootable
# test guest disk (scripts/guest-image.sh), prints the library, then starts
# "Demo" without its window, when there is one, and prints its state: the
# firmware boots Demo's own disk in QEMU, as any Linux VM's. Running it again
# changes nothing but the start of a VM that has stopped.
#
# It talks to the service through the request driver, placed in a copy of the
# installed tree where the command-line client lies, so the service takes it
# for that client; the driver itself is never part of the installed tree.
set -euo pipefail
app=$1
driver=$2

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/Corvane.app/Contents/Helpers"
cp "$app/Contents/Info.plist" "$tree/Corvane.app/Contents/Info.plist"
cp "$driver" "$tree/Corvane.app/Contents/Helpers/corvane"
corvane="$tree/Corvane.app/Contents/Helpers/corvane"

# One field of a reply line (a JSON object) by its path, e.g. result.state.
field() {
  python3 -c '
import json, sys
value = json.loads(sys.stdin.read())
for key in sys.argv[1].split("."):
    value = value[key]
print(value)' "$1"
}

test_guest="$app/Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest"
diskutil="$app/Contents/Resources/platform-tools/diskutil"
list=$("$corvane" '{"list": {}}')
if [ "$(field result.vms <<<"$list")" = "[]" ]; then
  # The address is a locally administered one; the disk the size of the test
  # guest's (1 GB).
  id=$(tr a-f A-F </proc/sys/kernel/random/uuid)
  mac=$(od -An -N5 -tx1 /dev/urandom | awk '{printf "02:%s:%s:%s:%s:%s", $1, $2, $3, $4, $5}')
  config=$(printf '{"cpuCount":2,"diskSizeGB":1,"id":"%s","macAddress":"%s","memoryMB":2048,"name":"Demo","os":"linux","serialConsole":true}' \
    "$id" "$mac")
  created=$("$corvane" "{\"createVM\": {\"configData\": \"$(printf %s "$config" | base64 -w0)\"}}") || {
    echo "Couldn't create the VM \"Demo\": $(field error <<<"$created")" >&2
    exit 1
  }
  bundle=$(field result.bundlePath <<<"$created")
  echo "Created the Linux VM \"Demo\" in $bundle."
  # Its disk holds the test guest: Debian's kernel and busybox behind
  # systemd-boot on an EFI system partition. Written beside the new VM's
  # empty disk, then in its place; holes stay holes.
  if [ -f "$test_guest/disk.img" ]; then
    rm -f "$bundle/.disk.asif.demo"
    "$diskutil" image create from --format ASIF "$test_guest/disk.img" "$bundle/.disk.asif.demo" > /dev/null
    mv -f "$bundle/.disk.asif.demo" "$bundle/disk.asif"
    echo "Demo's disk holds the Linux test guest, which the firmware boots."
  else
    echo "The Linux test guest's disk isn't in the installed tree (scripts/guest-image.sh assembles it), so Demo's disk is blank."
  fi
  list=$("$corvane" '{"list": {}}')
fi
echo
echo "Library:"
python3 -c '
import json, sys
for vm in json.loads(sys.stdin.read())["result"]["vms"]:
    print("  %-24s %-10s %s" % (vm["name"], vm["state"], vm["id"]))' <<<"$list"

if python3 -c '
import json, sys
sys.exit(0 if any(vm["name"] == "Demo" for vm in json.loads(sys.stdin.read())["result"]["vms"]) else 1)' <<<"$list"; then
  echo
  # Demo runs in QEMU as every Linux VM does; an earlier run of this script
  # gave it a guest profile instead, which is of no more use.
  demo_id=$(python3 -c '
import json, sys
print(next(vm["id"] for vm in json.loads(sys.stdin.read())["result"]["vms"] if vm["name"] == "Demo"))' <<<"$list")
  old_profile="${CORVANE_SYSTEM_ROOT:-}/var/db/corvane-vz/guests/$demo_id.json"
  if [ -f "$old_profile" ] && [ "$(tr -d ' \n' < "$old_profile")" = '{"engine":"qemu"}' ]; then
    rm -f "$old_profile"
  fi
  # Its agent answers where qemu and the firmware run Demo's disk.
  real_guest=0
  if [ -f "$test_guest/disk.img" ] && command -v qemu-system-aarch64 > /dev/null && [ -r /usr/share/AAVMF/AAVMF_CODE.fd ]; then
    real_guest=1
  fi
  # With its window where there is a display.
  headless=true
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && headless=false
  if ! started=$("$corvane" --timeout 90 "{\"start\": {\"selector\": \"Demo\", \"headless\": $headless, \"recovery\": false}}"); then
    echo "Couldn't start \"Demo\": $(field error <<<"$started")" >&2
    exit 1
  fi
  shown=$("$corvane" '{"show": {"selector": "Demo"}}')
  echo "Demo: $(field result.state <<<"$shown")"
  if [ "$real_guest" = 1 ]; then
    # The agent answers once the guest is up; each try is bounded by the driver.
    reported=""
    for _ in $(seq 1 60); do
      info=$("$corvane" --timeout 30 '{"guestInfo": {"selector": "Demo"}}' 2> /dev/null) || info=""
      reported=$(python3 -c '
import json, sys
try:
    result = json.loads(sys.stdin.read())["result"]
except Exception:
    sys.exit(1)
environment = result.get("environment") or {}
kernel = environment.get("kernelVersion")
if not kernel:
    sys.exit(1)
addresses = [a.get("address", "") for nic in result.get("nics") or environment.get("nics") or [] for a in nic.get("ipv4") or []]
addresses = [a for a in addresses if a and not a.startswith("127.")]
print("kernel %s, address %s" % (kernel, addresses[0] if addresses else "none yet"))' <<<"$info") && break
      sleep 1
    done
    if [ -n "$reported" ]; then
      echo "Demo's agent reports: $reported"
    else
      echo "Demo's agent didn't answer yet; ask again with: $app/Contents/Helpers/corvane ip Demo" >&2
    fi
  fi
fi
