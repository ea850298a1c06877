#!/usr/bin/env bash
# The install test: Corvane's Debian package, built from this build's
# installed tree by scripts/package.sh, installed with dpkg into a test
# machine and used there as its users would.
#
# The machine is a mount, PID, UTS, IPC, cgroup and network namespace over an
# overlay of this machine's root (a tmpfs upper layer: its /etc changes, /var
# and the package's files live in memory that goes with it; /run and /tmp are
# tmpfs of its own), with systemd as its PID 1 and the units that touch the
# kernel, the console or the clock masked (machine_init.sh). systemd is never
# started on this machine's own root: machine_init.sh checks the overlay and
# the marker that only it holds before it starts systemd, and this script
# checks them again before anything runs in the machine.
#
#   install_test.sh <installed tree> [<adminhelper-client> [<corvane-helper-install-step>]]
#
# The package is made from the tree given, unless CORVANE_PACKAGE_TREE names
# another one (the Release tree, build/release/Corvane.app: lintian then
# checks the package too) or CORVANE_PACKAGE_DEB a package already made,
# which is installed as it is.
#
# Exit 0 passed, 1 failed, 77 skipped (saying why). Runs only with
# CORVANE_SLOW_TESTS=1 (ctest -L system).
set -uo pipefail
tree=${1:?usage: install_test.sh <Corvane.app> [<adminhelper-client> [<corvane-helper-install-step>]]}
given_deb=${CORVANE_PACKAGE_DEB:-}
lint=--no-lintian
if [ -n "${CORVANE_PACKAGE_TREE:-}" ]; then
  tree=$CORVANE_PACKAGE_TREE
  lint=""
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
note() { echo; echo "== $*"; }

[ "${CORVANE_SLOW_TESTS:-}" = 1 ] ||
  skip "the install test boots a test machine under systemd and a QEMU guest in it: run it with CORVANE_SLOW_TESTS=1 (ctest -L system)"
[ "$(id -u)" = 0 ] || skip "the test machine's namespaces, mounts and systemd need root"
for tool in unshare nsenter setpriv dpkg-deb /lib/systemd/systemd useradd python3 findmnt; do
  command -v "$tool" > /dev/null || skip "$tool is missing"
done
grep -qw overlay /proc/filesystems || skip "this kernel has no overlay file system"
cgroup2=$(findmnt -n -t cgroup2 -o TARGET | head -1)
[ -n "$cgroup2" ] || skip "no cgroup2 hierarchy is mounted, so systemd can't be given a subtree of its own"
unshare --mount --pid --uts --net --ipc --cgroup --fork true 2> /dev/null || skip "namespaces can't be made here"
if [ -n "$given_deb" ]; then
  [ -f "$given_deb" ] || { echo "FAILED: no package at $given_deb"; exit 1; }
else
  [ -x "$tree/Contents/MacOS/Corvane" ] || { echo "FAILED: no installed tree at $tree"; exit 1; }
fi

work=$(mktemp -d /tmp/corvane-system.XXXXXX)
chmod 0755 "$work"
cg="$cgroup2/corvane-system-test-$$"
unshare_pid=""
init=""
canary="/tmp/corvane-system-canary-$$"
cleanup() {
  # The machine's PID 1 by its pid: its namespace's every process goes with it.
  if [ -n "$init" ] && kill -0 "$init" 2> /dev/null; then kill -KILL "$init"; fi
  if [ -n "$unshare_pid" ]; then wait "$unshare_pid" 2> /dev/null || true; fi
  if [ -d "$cg" ]; then find "$cg" -depth -type d -exec rmdir {} \; 2> /dev/null || true; fi
  rm -rf "$work" "$canary"
}
trap cleanup EXIT

note "The package"
if [ -n "$given_deb" ]; then
  package=$given_deb
  echo "The package given: $package"
else
  made=$(date +%s)
  # shellcheck disable=SC2086 # lint is one option or none
  package=$("$repo/scripts/package.sh" --tree "$tree" --out "$work" $lint) || { echo "FAILED: scripts/package.sh"; exit 1; }
  echo "Made from $tree in $(($(date +%s) - made)) s${lint:+ (lintian not run: a test tree)}."
fi
echo "$package ($(du -h "$package" | cut -f1), $(stat -c %s "$package") bytes; installed $(dpkg-deb -f "$package" Installed-Size) KiB)"
dpkg-deb -f "$package" Package Version Architecture Depends Recommends

note "The test machine"
# A file of this machine's /tmp, which a systemd started on its root would
# empty at boot: it must still be here at the end.
echo canary > "$canary"
marker="corvane-test-machine-$$-$RANDOM$RANDOM"
mkdir "$cg"
(
  echo "$BASHPID" > "$cg/cgroup.procs"
  exec unshare --mount --pid --uts --net --ipc --cgroup --fork --propagation private \
    "$here/machine_init.sh" "$work/machine" "$marker"
) > "$work/init.log" 2>&1 &
unshare_pid=$!
mkdir -p "$work/machine"
for _ in $(seq 100); do
  init=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2> /dev/null | awk '{print $1}')
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2> /dev/null)" = systemd ] && break
  init=""
  sleep 0.1
done
[ -n "$init" ] || { cat "$work/init.log"; echo "FAILED: the test machine's systemd didn't start"; exit 1; }
inside() { nsenter -t "$init" -a "$@"; }
# Before anything runs there: the machine's root is the overlay with the marker.
[ "$(inside stat -f -c %T /)" = overlayfs ] || { echo "FAILED: the machine's root is not the overlay"; exit 1; }
[ "$(inside cat /.corvane-test-machine)" = "$marker" ] || { echo "FAILED: the machine's root lacks its marker"; exit 1; }
[ ! -e /.corvane-test-machine ] || { echo "FAILED: the marker is on this machine's own root"; exit 1; }
for _ in $(seq 300); do inside test -S /run/systemd/private 2> /dev/null && break; sleep 0.2; done
state=$(timeout 120 nsenter -t "$init" -a systemctl is-system-running --wait)
echo "systemd in the machine (pid $init here, 1 there): $state"
[ "$state" = running ] || inside systemctl --failed --no-pager
inside systemctl list-units --no-pager --state=failed --plain --no-legend
echo "Its mounts that can be written:"
inside findmnt -rn -o TARGET,FSTYPE,OPTIONS | awk '$3 ~ /(^|,)rw(,|$)/ {print "  " $1, $2}' | sort -u > "$work/rw-mounts"
cat "$work/rw-mounts"
# What systemd-tmpfiles-setup and the rest may write: the overlay, the
# machine's own tmpfs, its devpts, its cgroup subtree, /proc outside
# /proc/sys, and the device nodes bound into its /dev.
awk '!($2 ~ /^(overlay|tmpfs|devpts|cgroup2|proc|mqueue)$/ || $1 ~ /^\/dev\/(null|zero|full|random|urandom|tty|kvm|net\/tun|console)$/)' \
  "$work/rw-mounts" > "$work/unexpected"
if [ -s "$work/unexpected" ]; then fail "writable mounts reach outside the machine: $(cat "$work/unexpected")"; else
  pass "everything the machine's systemd (tmpfiles included) can write is the overlay or its own"; fi
inside systemctl show -p ActiveState,Result systemd-tmpfiles-setup.service | tr '\n' ' '; echo
[ -f "$canary" ] && pass "this machine's /tmp kept its files" || fail "this machine's /tmp lost a file"

# systemd-resolved, where Debian's archive gives the version of this
# machine's systemd: installed in the test machine only.
resolved_deb=""
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2> /dev/null)
if (cd "$work" && apt-get download -q "systemd-resolved=$systemd_version" > /dev/null 2>&1); then
  resolved_deb=$(ls "$work"/systemd-resolved_*.deb | head -1)
  inside sh -c 'cat > /tmp/resolved.deb' < "$resolved_deb"
  inside env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/resolved.deb > "$work/resolved.log" 2>&1 || cat "$work/resolved.log"
  inside systemctl start systemd-resolved.service
  inside rm -f /tmp/resolved.deb
  echo "systemd-resolved $systemd_version runs in the machine: $(inside systemctl is-active systemd-resolved.service)"
else
  echo "(systemd-resolved $systemd_version can't be had from Debian's archive here: the VM names are not checked)"
fi
# pkexec, through which the application asks for an administrator's
# password, of this machine's polkitd version: in the test machine only.
pkexec_ok=0
polkit_version=$(dpkg-query -W -f='${Version}' polkitd 2> /dev/null)
if [ -n "$polkit_version" ] && command -v pkttyagent > /dev/null &&
  (cd "$work" && apt-get download -q "pkexec=$polkit_version" > /dev/null 2>&1); then
  inside sh -c 'cat > /tmp/pkexec.deb' < "$(ls "$work"/pkexec_*.deb | head -1)"
  if inside env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/pkexec.deb > "$work/pkexec.log" 2>&1; then pkexec_ok=1; else
    cat "$work/pkexec.log"; fi
  inside rm -f /tmp/pkexec.deb
  echo "pkexec $polkit_version is in the machine, and polkit's text agent pkttyagent"
else
  echo "(pkexec and pkttyagent of polkitd ${polkit_version:-(not installed)} can't be had here: the helper's install through polkit is not checked)"
fi
inside ip link set lo up
# The image this machine was made from forbids maintainer scripts to start
# services (a container image's policy-rc.d); a machine a person installs
# on has none, so the test machine hasn't either.
inside rm -f /usr/sbin/policy-rc.d
# ada administers the machine (the sudo group), bob doesn't.
inside useradd -m -s /bin/bash -G sudo ada
inside useradd -m -s /bin/bash bob
ada_password="ada-$RANDOM-$RANDOM"
bob_password="bob-$RANDOM-$RANDOM"
printf 'ada:%s\nbob:%s\n' "$ada_password" "$bob_password" | inside chpasswd

# A listing of the machine's files (its overlay root, its /run and /etc) and
# networking, to compare after the package is purged.
# (The folders the package and its programs write to: the rest of the
# overlay's lower layer is this machine's live root, which others change.)
listing() {
  inside sh -c 'find /etc /opt /usr/local /usr/lib/systemd /lib/systemd /usr/libexec /usr/share/applications /usr/share/icons \
      /usr/share/polkit-1 /usr/share/doc/corvane /usr/share/lintian/overrides /usr/lib/tmpfiles.d /var/db /var/lib /Library \
      \( -path /var/lib/dpkg -o -path /var/lib/systemd -o -path /var/lib/apt -o -path /etc/ld.so.cache \) -prune -o -print 2> /dev/null;
    find /run \( -path /run/systemd -o -path /run/user -o -path /run/log -o -path /run/dbus -o -path /run/utmp -o -path /run/lock -o -path /run/mount \) -prune -o -print;
    find /var/log -name "corvane*"; ip -br link; nft list tables; ls /usr/local/bin' | sort
}
listing > "$work/before"

note "Install: dpkg -i"
inside sh -c 'cat > /tmp/corvane.deb' < "$package"
if inside env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/corvane.deb > "$work/dpkg-i.log" 2>&1; then pass "dpkg -i"; else
  cat "$work/dpkg-i.log"; fail "dpkg -i"; fi
for unit in corvane-vmnetd.socket corvane-adminhelper.socket; do
  [ "$(inside systemctl is-enabled "$unit")" = enabled ] && [ "$(inside systemctl is-active "$unit")" = active ] &&
    pass "$unit enabled and listening" || fail "$unit isn't enabled and listening"
done
for unit in corvane-vmnetd.service corvane-adminhelper.service; do
  [ "$(inside systemctl is-active "$unit")" = inactive ] && pass "$unit not started by the install" ||
    fail "$unit was started by the install"
done
[ "$(inside systemctl is-enabled corvane-adminhelper-reapply.service)" = enabled ] &&
  [ "$(inside systemctl is-active corvane-adminhelper-reapply.service)" = inactive ] &&
  pass "corvane-adminhelper-reapply.service enabled for the next boot and systemd-resolved's next start, not started" ||
  fail "corvane-adminhelper-reapply.service isn't enabled, or was started by the install"
inside ls -l /run/corvane-vmnetd/vmnetd.sock /run/corvane/xpc/com.halvorn.corvane.adminhelper
listing > "$work/installed"
echo "The install added $(diff "$work/before" "$work/installed" | grep -c '^>') entries to the listing (the bundle's own below its folder not shown):"
diff "$work/before" "$work/installed" | sed -n 's/^> //p' | grep -v '^/opt/corvane/Corvane.app/' | sed 's/^/  /'

note "Users"
ada=$(inside id -u ada)
bob=$(inside id -u bob)
as() {
  local user=$1 uid
  shift
  uid=$(inside id -u "$user")
  inside setpriv --reuid "$uid" --regid "$(inside id -g "$user")" --init-groups --reset-env \
    env HOME="/home/$user" USER="$user" XDG_RUNTIME_DIR="/run/user/$uid" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" PATH=/usr/local/bin:/usr/bin:/bin "$@"
}
# Talks to a Unix socket: one line out, one line back.
ask='import socket,sys
s=socket.socket(socket.AF_UNIX); s.settimeout(60); s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode()+b"\n"); print(s.makefile().readline().strip())'

note "The fabric's daemon, started by its socket for a user"
reply=$(as ada python3 -c "$ask" /var/run/corvane-vmnetd/vmnetd.sock '{"request":"status"}')
echo "ada asks for the fabric's status: $reply"
case "$reply" in *"Only root may read the fabric's status."*) pass "vmnetd answered ada and kept status root's" ;;
  *) fail "vmnetd's answer to ada" ;; esac
reply=$(as bob python3 -c "$ask" /var/run/corvane-vmnetd/vmnetd.sock '{"request":"status"}')
case "$reply" in *"Only root may read the fabric's status."*) pass "bob can't read the fabric's status" ;;
  *) fail "bob read the fabric's status: $reply" ;; esac
# An interface of the machine the administrator allowed nobody to bridge.
inside ip link add uplink7 type veth peer name uplink7-p
reply=$(as bob python3 -c "$ask" /var/run/corvane-vmnetd/vmnetd.sock '{"request":"bridged","interface":"uplink7","mac":"5e:00:00:00:00:09"}')
echo "bob asks to bridge uplink7: $reply"
case "$reply" in *'"ok":false'*) pass "bob can't bridge an interface the administrator didn't allow" ;;
  *) fail "bob bridged uplink7" ;; esac
inside ip link del uplink7
main=$(inside systemctl show -p MainPID --value corvane-vmnetd.service)
vmnetd_ran=0
[ "$(inside systemctl is-active corvane-vmnetd.service)" = active ] && vmnetd_ran=1
if [ "$(inside systemctl is-active corvane-vmnetd.service)" = active ] && [ "$(inside ps -o user= -p "$main")" = root ]; then
  pass "corvane-vmnetd.service runs as root (pid $main there), started by its socket"; else fail "vmnetd isn't running as root"; fi
inside systemctl status --no-pager --lines=0 corvane-vmnetd.service corvane-vmnetd.socket | sed 's/^/  /'

note "The administrator helper, started by its socket"
# A program that isn't Corvane is refused by the helper's caller checks,
# but its connection starts the helper all the same.
as bob python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.settimeout(30); s.connect("/var/run/corvane/xpc/com.halvorn.corvane.adminhelper"); s.recv(1)' 2> /dev/null
main=$(inside systemctl show -p MainPID --value corvane-adminhelper.service)
helper_ran=0
[ "$(inside systemctl is-active corvane-adminhelper.service)" = active ] && helper_ran=1
if [ "$(inside systemctl is-active corvane-adminhelper.service)" = active ] && [ "$(inside ps -o user= -p "$main")" = root ]; then
  pass "corvane-adminhelper.service runs as root, started by its socket"; else fail "the helper isn't running as root"; fi
inside grep -E "listening|Rejected" /var/log/corvane-adminhelper.log | tail -3 | sed 's/^/  /'
inside grep -q "Rejected XPC client pid=[0-9]* uid=$bob: not Corvane" /var/log/corvane-adminhelper.log &&
  pass "the helper refused bob's program (not Corvane)" || fail "the helper's refusal of an unsigned caller"

note "The administrator helper as the application calls it"
client=${2:-}
names_on=0
app=/opt/corvane/Corvane.app/Contents/MacOS/Corvane
if [ -n "$client" ] && [ -x "$client" ]; then
  # The helper's test client in the application's place (so its caller
  # checks take it for the application), as the helper's own tests do.
  inside cp -p "$app" /tmp/Corvane.saved
  inside sh -c "cat > $app" < "$client"
  policy=$(python3 -c 'import json,uuid
print(json.dumps([{"networkID": str(uuid.uuid4()).upper(), "name": "Default Corvane Network",
  "subnetCIDR": "192.168.64.0/24", "dnsProxyEnabled": False,
  "policy": {"enabled": True, "defaultInbound": "allow", "defaultOutbound": "allow",
    "rules": [{"id": str(uuid.uuid4()).upper(), "enabled": True, "direction": "inbound", "action": "deny",
      "proto": "tcp", "remoteCIDR": "any", "ports": "8080"}]}}]))')
  as ada sh -c 'cat > $HOME/policy.json' <<< "$policy"
  reply=$(as ada "$app" applyFirewall /home/ada/policy.json)
  echo "ada applies a policy denying TCP 8080 inbound: $reply"
  if inside nft list table inet corvane_pf 2> /dev/null | grep -E "dport 8080.*drop" > "$work/rule"; then
    pass "the helper's firewall drops TCP 8080: $(sed 's/^[[:space:]]*//' "$work/rule" | head -1)"; else
    inside nft list ruleset | sed 's/^/  /'; fail "no nftables rule drops TCP 8080"; fi
  reply=$(as bob "$app" removeFirewall)
  case "$reply" in *"Only an administrator"*) pass "bob (no administrator) can't remove ada's firewall" ;;
    *) fail "bob's removeFirewall: $reply" ;; esac
  reply=$(as bob "$app" createVLAN lab 20 eth0)
  case "$reply" in *"Only an administrator"*) pass "bob can't make a VLAN" ;; *) fail "bob's createVLAN: $reply" ;; esac
  if inside systemctl is-active --quiet systemd-resolved.service; then
    reply=$(as ada "$app" setCorvaneResolver true)
    echo "ada switches the VM names on: $reply"
    inside resolvectl status corvane-dns 2> /dev/null | sed 's/^/  /'
    inside resolvectl domain corvane-dns 2> /dev/null | grep -q "~corvane ~tarn" &&
      names_on=1 && pass "systemd-resolved sends corvane and tarn to 127.0.0.1:5380 (link corvane-dns)" ||
      fail "the VM names' link isn't configured in systemd-resolved"
    inside test ! -e /etc/resolver/corvane && pass "no /etc/resolver files where resolved runs" ||
      fail "/etc/resolver files were written where resolved runs"
  fi
  inside sh -c "cat /tmp/Corvane.saved > $app && rm /tmp/Corvane.saved"
else
  echo "  (no helper client given: the helper's calls are not checked)"
fi

note "CorvaneService as ada's user unit"
inside loginctl enable-linger ada
for _ in $(seq 100); do [ -S "/proc/$init/root/run/user/$ada/bus" ] && break; sleep 0.2; done
corvane=/opt/corvane/Corvane.app/Contents/Helpers/corvane
# Started on demand as every client starts it: through the launch-agent
# stand-in, which hands the installed service to ada's systemd manager.
as ada "$corvane" service start | sed 's/^/  /'
if [ "$(as ada systemctl --user is-active corvane-service.service)" = active ]; then
  pass "CorvaneService runs as ada's systemd user unit, started on demand (not through the supervisor)"; else
  fail "CorvaneService isn't running as a user unit"; as ada systemctl --user status --no-pager corvane-service.service; fi
corvane=/opt/corvane/Corvane.app/Contents/Helpers/corvane
as ada "$corvane" service status | sed 's/^/  /'

note "A VM with default settings on the shared network"
guest=/opt/corvane/Corvane.app/Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest
if inside test -f "$guest/vmlinuz"; then
  # Every VM of the machine boots the test guest's kernel (the VMs' own
  # settings stay the defaults).
  inside mkdir -p /var/db/corvane-vz/guests
  inside sh -c "printf '{\"engine\": \"qemu\", \"kernel\": \"%s\", \"initramfs\": \"%s\"}' $guest/vmlinuz $guest/initramfs.cpio.gz > /var/db/corvane-vz/guests/default.json"
  as ada sh -c 'head -c 1048576 /dev/zero > $HOME/installer.iso'
  created=$(as ada "$corvane" create probe --iso "/home/ada/installer.iso" 2>&1)
  echo "  $created"
  id8=$(grep -oE '\([0-9a-f]{8}\)' <<< "$created" | head -1 | tr -d '()')
  start=$(date +%s)
  as ada "$corvane" start probe 2>&1 | sed 's/^/  /'
  address=""
  for _ in $(seq 120); do
    # The fabric's leases, as the Mac's DHCP server keeps them.
    address=$(inside sh -c 'cat /var/db/dhcpd_leases 2> /dev/null' | grep -oE 'ip_address=192\.168\.64\.[0-9]+' | head -1 | cut -d= -f2)
    [ -n "$address" ] && break
    sleep 1
  done
  if [ -n "$address" ]; then
    pass "probe leased $address on the shared network in $(($(date +%s) - start)) s"
    inside cat /var/db/dhcpd_leases | sed 's/^/  /'
    inside ip -br addr show | sed 's/^/  /'
    if inside systemctl is-active --quiet systemd-resolved.service; then
      names=""
      for _ in $(seq 20); do
        names=$(inside getent hosts "probe.corvane" "$id8.corvane" | head -2)
        [ -n "$names" ] && break
        sleep 1
      done
      [ -n "$names" ] && pass "getent hosts answers the VM's name: $(echo $names)" ||
        fail "getent hosts probe.corvane (or $id8.corvane) answered nothing"
      if [ -n "$names" ] && ((names_on)); then
        names_again() {
          local found=""
          for _ in $(seq 30); do
            found=$(inside getent hosts probe.corvane | head -1)
            [ -n "$found" ] && break
            sleep 1
          done
          echo "$found"
        }
        note "The VM names and the firewall after resolved restarts, and after the machine does"
        inside systemctl restart systemd-resolved.service
        names=$(names_again)
        [ -n "$names" ] && pass "once systemd-resolved restarted, probe.corvane answers again: $names" ||
          fail "probe.corvane answered nothing after systemd-resolved restarted"
        # What a restart of the machine loses: the link, resolved's state of
        # it in /run, the firewall's table. resolved starts at boot, and the
        # helper's re-apply unit after it.
        inside systemctl stop systemd-resolved.service
        inside ip link del corvane-dns
        inside rm -rf /run/systemd/resolve/netif
        inside nft delete table inet corvane_pf
        [ -z "$(inside getent hosts probe.corvane)" ] && pass "with the link gone, as after a restart, probe.corvane answers nothing" ||
          fail "probe.corvane answered with its link gone"
        inside systemctl start systemd-resolved.service
        names=$(names_again)
        [ -n "$names" ] && pass "once systemd-resolved started again, as at boot, probe.corvane answers again: $names" ||
          fail "probe.corvane answered nothing after resolved started again with the link gone"
        inside resolvectl domain corvane-dns 2> /dev/null | sed 's/^/  /'
        dropped=0
        for waited in $(seq 0 10); do
          inside nft list table inet corvane_pf 2> /dev/null | grep -qE "dport 8080.*drop" && dropped=1 && break
          sleep 1
        done
        if ((dropped)); then pass "and the helper's firewall drops TCP 8080 again (seen after ${waited} s)"; else
          inside nft list tables | sed 's/^/  /'
          inside sh -c 'tail -n 8 /var/log/corvane-adminhelper.log; ls -l /var/db/corvane-pf' | sed 's/^/  /'
          fail "the firewall's table didn't come back"
        fi
        inside systemctl status --no-pager --lines=0 corvane-adminhelper-reapply.service | sed 's/^/  /'
        inside grep -E "Boot re-apply|Sent the corvane" /var/log/corvane-adminhelper.log | tail -2 | sed 's/^/  /'
        inside test -L /etc/systemd/system/multi-user.target.wants/corvane-adminhelper-reapply.service &&
          pass "the re-apply unit runs at every boot too (multi-user.target wants it)" ||
          fail "multi-user.target doesn't want the re-apply unit"
      fi
    else
      echo "  (systemd-resolved doesn't run in this machine: names are not checked)"
    fi
  else
    fail "probe got no lease on the shared network"
    as ada "$corvane" show probe 2>&1 | head -20 | sed 's/^/  /'
  fi
  # bob, no administrator, uses the fabric for a VM of his own beside ada's.

  inside loginctl enable-linger bob
  for _ in $(seq 100); do [ -S "/proc/$init/root/run/user/$bob/bus" ] && break; sleep 0.2; done
  as bob "$corvane" service start > /dev/null
  as bob sh -c 'head -c 1048576 /dev/zero > $HOME/installer.iso'
  as bob "$corvane" create bobs --iso /home/bob/installer.iso > /dev/null 2>&1
  as bob "$corvane" start bobs 2>&1 | sed 's/^/  /'
  leases=""
  for _ in $(seq 120); do
    leases=$(inside sh -c 'cat /var/db/dhcpd_leases 2> /dev/null' | grep -oE 'ip_address=[0-9.]+' | sort -u)
    [ "$(wc -l <<< "$leases")" -ge 2 ] && break
    sleep 1
  done
  if [ "$(wc -l <<< "$leases")" -ge 2 ]; then

    pass "bob's VM leased beside ada's: $(echo $leases | tr ' ' ',')"
  else
    fail "bob's VM got no lease of its own"
    as bob "$corvane" show bobs 2>&1 | head -8 | sed 's/^/  /'
    inside sh -c 'tail -n 12 /home/bob/Library/Application\ Support/Corvane/logs/*-runner.log; tail -n 6 /home/bob/Library/Application\ Support/Corvane/logs/CorvaneNetworkHost.log' | cut -c1-300 | sed 's/^/  /'
  fi
  inside journalctl -u corvane-vmnetd --no-pager | tail -n 8 | cut -c1-300 | sed 's/^/  /'
  inside ip -br addr | sed 's/^/  /'
  as bob "$corvane" stop bobs 2>&1 | sed 's/^/  /'
  for _ in $(seq 60); do as bob "$corvane" show bobs 2> /dev/null | grep -q "State: *stopped" && break; sleep 1; done
  as bob systemctl --user stop corvane-service.service || true
  inside loginctl disable-linger bob || true
  as ada "$corvane" stop probe > /dev/null 2>&1 || true
  inside sh -c 'rm -rf /var/db/corvane-vz; rmdir /var/db 2> /dev/null || true'
else
  echo "  (the tree has no test guest: no VM is started)"
fi

note "Idle exits"
if [ -n "$client" ] && [ -x "$client" ]; then
  # The helper ends after two idle minutes.
  for _ in $(seq 200); do [ "$(inside systemctl is-active corvane-adminhelper.service)" = inactive ] && break; sleep 1; done
  ((helper_ran)) && [ "$(inside systemctl is-active corvane-adminhelper.service)" = inactive ] &&
    [ "$(inside systemctl show -p Result --value corvane-adminhelper.service)" = success ] &&
    [ "$(inside systemctl is-active corvane-adminhelper.socket)" = active ] &&
    pass "the helper ended by itself when idle; its socket: $(inside systemctl is-active corvane-adminhelper.socket)" ||
    fail "the helper didn't end when idle"
  inside systemctl status --no-pager --lines=2 corvane-adminhelper.service | sed 's/^/  /'
fi
for _ in $(seq 60); do [ "$(inside systemctl is-active corvane-vmnetd.service)" = inactive ] && break; sleep 1; done
((vmnetd_ran)) && [ "$(inside systemctl is-active corvane-vmnetd.service)" = inactive ] &&
  [ "$(inside systemctl show -p Result --value corvane-vmnetd.service)" = success ] &&
  [ "$(inside systemctl is-active corvane-vmnetd.socket)" = active ] &&
  pass "vmnetd ended by itself when idle, and its socket still listens: $(inside systemctl is-active corvane-vmnetd.socket)" ||
  fail "vmnetd didn't end when idle"
inside systemctl status --no-pager --lines=3 corvane-vmnetd.service | sed 's/^/  /'

note "The application's helper install, through polkit"
step=${3:-}
if ((pkexec_ok)) && [ -n "$step" ] && [ -x "$step" ]; then
  # The helper's socket as a fresh install without it would have it: off.
  inside systemctl disable --now corvane-adminhelper.socket > /dev/null 2>&1
  inside sh -c 'cat > /tmp/helper-install-step && chmod 0755 /tmp/helper-install-step' < "$step"
  # The step as the user runs it in a login session of their own, with
  # polkit's text agent on their terminal answering for the step's process
  # (started stopped, so the agent is there before it asks), or no agent.
  inside sh -c 'cat > /tmp/install-step.sh' <<'STEP'
if [ "$1" = agent ]; then
  sh -c 'kill -STOP $$; exec /tmp/helper-install-step /opt/corvane/Corvane.app' &
  step=$!
  for _ in $(seq 100); do [ "$(ps -o stat= -p "$step" | cut -c1)" = T ] && break; sleep 0.1; done
  ready=$(mktemp -u)
  mkfifo "$ready"
  pkttyagent --process "$step" --notify-fd 3 3> "$ready" &
  agent=$!
  cat "$ready"
  rm -f "$ready"
  kill -CONT "$step"
  wait "$step"
  status=$?
  kill "$agent" 2> /dev/null
else
  /tmp/helper-install-step /opt/corvane/Corvane.app
  status=$?
fi
echo "[the step exited $status]"
STEP
  install_step() { python3 "$here/answer_tty.py" "$2" nsenter -t "$init" -a su -l "$1" --pty -c "sh /tmp/install-step.sh $3" 2>&1 |
    tr -d '\r' | sed 's/\x1b\[[0-9;]*m//g'; }
  refusal='Enter the password of an administrator of this computer when asked, or have one run "sudo systemctl enable --now corvane-adminhelper.socket".'
  inside systemctl is-enabled corvane-adminhelper.socket | sed 's/^/  the socket before: /'
  out=$(install_step bob "$bob_password" agent)
  echo "$out" | grep -v "^Corvane wants" | sed 's/^/  bob: /'
  grep -qF "Authenticating as: ada" <<< "$out" && grep -qF "$refusal" <<< "$out" && grep -q "exited 1" <<< "$out" &&
    [ "$(inside systemctl is-enabled corvane-adminhelper.socket)" = disabled ] &&
    pass "bob (no administrator), asked for an administrator's password, is refused with the sentence" ||
    fail "bob's helper install through polkit"
  out=$(install_step ada - none)
  echo "$out" | sed 's/^/  ada without an agent: /'
  ! grep -q "Password:" <<< "$out" && grep -qF "$refusal" <<< "$out" &&
    [ "$(inside systemctl is-enabled corvane-adminhelper.socket)" = disabled ] &&
    pass "with no polkit agent, ada is told the sentence at once (no prompt on the terminal the step ran from)" ||
    fail "the step without a polkit agent"
  out=$(install_step ada "$ada_password" agent)
  echo "$out" | grep -v "^Corvane wants" | sed 's/^/  ada: /'
  grep -qF "Corvane wants to switch on (or off) its two system helpers" <<< "$out" && grep -q "^Installed$" <<< "$out" &&
    [ "$(inside systemctl is-enabled corvane-adminhelper.socket)" = enabled ] &&
    [ "$(inside systemctl is-active corvane-adminhelper.socket)" = active ] &&
    pass "ada's password, asked through polkit with the action's sentence, switched the helper's socket on" ||
    fail "ada's helper install through polkit"
  inside rm -f /tmp/helper-install-step /tmp/install-step.sh
else
  echo "  (no pkexec in the machine, or no install step given: not checked)"
fi

note "Remove and purge"
as ada systemctl --user stop corvane-service.service || true
inside loginctl disable-linger ada || true
inside env DEBIAN_FRONTEND=noninteractive dpkg -r corvane > "$work/dpkg-r.log" 2>&1 && pass "dpkg -r" || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
inside env DEBIAN_FRONTEND=noninteractive dpkg -P corvane > "$work/dpkg-p.log" 2>&1 && pass "dpkg -P" || { cat "$work/dpkg-p.log"; fail "dpkg -P"; }
inside rm -f /tmp/corvane.deb
listing > "$work/after"
echo "Listing before the install: $(wc -l < "$work/before") lines; after the purge: $(wc -l < "$work/after") lines."
if diff "$work/before" "$work/after" > "$work/left"; then pass "nothing of the package is left (files, units, sockets, links, tables)"; else
  echo "Left behind (> ) or gone (< ):"; sed 's/^/  /' "$work/left"; fail "the purge left something behind"; fi
inside test -d /home/ada && pass "the users' own files stay" || fail "a user's home went"

note "This machine"
[ -f "$canary" ] && pass "this machine's /tmp kept its files" || fail "this machine's /tmp lost a file"
[ ! -e /.corvane-test-machine ] || fail "the marker reached this machine's root"

echo
if ((failures)); then echo "$failures failed"; exit 1; fi
echo "all passed"
