#!/usr/bin/env bash
# Assembles the Linux test guest that the QEMU engine boots: Debian's arm64
# kernel and busybox, Dropbear's SSH server with the shared libraries it
# needs, and the tree's static arm64 corvane-agent, as a kernel,
# an initramfs and a command line in <output folder>, and as disk.img there: a
# bootable disk (GPT, one EFI system partition holding systemd-boot as
# EFI/BOOT/BOOTAA64.EFI with one loader entry, the kernel and the initramfs)
# that the firmware boots from, made without loop devices or mounts.
#
#   scripts/guest-image.sh [--optional] <corvane-agent (arm64)> <output folder> [cache folder]
#
# The arm64 packages come through a private apt state under the cache folder
# (default: build/guest-image-cache of the source tree), so the machine's own
# package configuration is never read for writing nor changed. The guest is
# kept in the cache by the versions of its packages and the agent's digest:
# a second run downloads nothing. With --optional a guest that can't be made
# (no network) is a note, not a failure, so an offline build still builds.
set -euo pipefail

optional=0
if [ "${1:-}" = "--optional" ]; then optional=1; shift; fi
if [ $# -lt 2 ]; then
  echo "usage: $0 [--optional] <corvane-agent (arm64)> <output folder> [cache folder]" >&2
  exit 2
fi
agent=$1
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${3:-$here/build/guest-image-cache}

give_up() {
  if [ "$optional" = 1 ]; then
    echo "The Linux test guest wasn't assembled: $1 Linux VMs with the QEMU engine can't start until scripts/guest-image.sh runs again." >&2
    exit 0
  fi
  echo "$1" >&2
  exit 1
}

[ -f "$agent" ] || give_up "The arm64 corvane-agent isn't built ($agent); build the corvane_agent_guest_tools target first."
for tool in apt-get apt-cache dpkg-deb cpio gzip sha256sum sfdisk mkfs.fat mmd mcopy readelf; do
  command -v "$tool" > /dev/null || give_up "$tool is missing; run scripts/install-deps.sh."
done

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
state=$cache/apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/empty"
touch "$state/status"
# Debian's archive for arm64, checked with Debian's keyring; the mirror is the
# one this machine uses when it names one.
mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p' /etc/apt/sources.list.d/debian.sources 2> /dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" > "$state/sources.list"
apt_options=(
  -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
  -o "Dir::Cache=$state/cache" -o "Dir::Etc::SourceList=$state/sources.list"
  -o "Dir::Etc::SourceParts=$state/empty" -o "Dir::Etc::Preferences=$state/empty/none"
  -o "Dir::Etc::PreferencesParts=$state/empty" -o "Dir::Etc::Parts=$state/empty"
  -o APT::Architecture=arm64 -o APT::Architectures::=arm64
  -o Acquire::Languages=none -o Debug::NoLocking=1 -o APT::Sandbox::User=root
)
refresh() { apt-get -qq "${apt_options[@]}" update > "$state/update.log" 2>&1; }
if ! ls "$state/lists/"*Packages* > /dev/null 2>&1; then
  refresh || give_up "Debian's arm64 package lists couldn't be fetched from $mirror (see $state/update.log)."
fi

field() { apt-cache "${apt_options[@]}" show --no-all-versions "$1" 2> /dev/null | sed -n "s/^$2: //p" | head -1; }
kernel=$(field linux-image-arm64 Depends | grep -o 'linux-image-[0-9][^ ,]*-arm64' | head -1 || true)
[ -n "$kernel" ] || give_up "Debian's arm64 kernel package couldn't be found in the package lists."
kernel_version=$(field "$kernel" Version)
busybox_version=$(field busybox-static Version)
boot_version=$(field systemd-boot-efi Version)
[ -n "$boot_version" ] || give_up "Debian's arm64 systemd-boot-efi couldn't be found in the package lists."
# The SSH server (not started at boot: a test or a person starts it with
# start-ssh-server) and the packages of the libraries it loads.
ssh_packages="dropbear-bin libc6 libcrypt1 libtomcrypt1 libtommath1 libgmp10 zlib1g"
ssh_versions=()
for name in $ssh_packages; do
  version=$(field "$name" Version)
  [ -n "$version" ] || give_up "Debian's arm64 $name couldn't be found in the package lists."
  ssh_versions+=("$name=$version")
done
release=${kernel#linux-image-}
agent_digest=$(sha256sum "$agent" | cut -c1-16)
script_digest=$(sha256sum "$0" | cut -c1-16)
key=$(printf '%s\n' "$kernel=$kernel_version" "busybox-static=$busybox_version" "systemd-boot-efi=$boot_version" "${ssh_versions[@]}" "$agent_digest" "$script_digest" | sha256sum | cut -c1-24)
image=$cache/images/$key

if [ ! -f "$image/disk.img" ]; then
  debs=$cache/debs
  mkdir -p "$debs"
  # shellcheck disable=SC2086 # the package names are words
  fetch() { (cd "$debs" && apt-get -qq "${apt_options[@]}" download "$kernel" busybox-static systemd-boot-efi $ssh_packages > "$state/download.log" 2>&1); }
  # Lists kept from an earlier run may name versions the mirror dropped.
  fetch || { refresh && fetch; } || give_up "The guest's packages couldn't be downloaded from $mirror (see $state/download.log)."
  work=$(mktemp -d "$cache/assemble.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for name in "$kernel" busybox-static systemd-boot-efi; do
    deb=$(ls -t "$debs/${name}_"*_arm64.deb | head -1)
    dpkg-deb -x "$deb" "$work/packages"
  done
  # The SSH server's packages apart, so only the files it loads are taken.
  for name in $ssh_packages; do
    deb=$(ls -t "$debs/${name}_"*_arm64.deb | head -1)
    dpkg-deb -x "$deb" "$work/ssh"
  done

  root=$work/root
  mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,run,root,usr/bin,usr/sbin,usr/local/bin,var/log,etc/acpi/PWRF}
  install -m 0755 "$work/packages/bin/busybox" "$root/bin/busybox"
  install -m 0755 "$agent" "$root/usr/local/bin/corvane-agent"

  # Dropbear, dropbearkey and dropbearconvert (for a host key made in
  # OpenSSH's format on the host) with their program loader and the
  # libraries they need, found by their dynamic sections, in the guest's
  # library folder.
  install -m 0755 "$work/ssh/usr/sbin/dropbear" "$root/usr/sbin/dropbear"
  install -m 0755 "$work/ssh/usr/bin/dropbearkey" "$root/usr/bin/dropbearkey"
  install -m 0755 "$work/ssh/usr/bin/dropbearconvert" "$root/usr/bin/dropbearconvert"
  libraries=$root/lib/aarch64-linux-gnu
  mkdir -p "$libraries"
  interpreter=$(readelf -l "$root/usr/sbin/dropbear" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ "$interpreter" = /lib/ld-linux-aarch64.so.1 ] || give_up "Dropbear asks for an unexpected program loader (${interpreter:-none})."
  find_library() {
    local folder
    for folder in "$work/ssh/lib/aarch64-linux-gnu" "$work/ssh/usr/lib/aarch64-linux-gnu"; do
      [ -e "$folder/$1" ] && { echo "$folder/$1"; return 0; }
    done
    return 1
  }
  cp -L "$(find_library ld-linux-aarch64.so.1)" "$libraries/ld-linux-aarch64.so.1"
  ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$root/lib/ld-linux-aarch64.so.1"
  pending=("$root/usr/sbin/dropbear" "$root/usr/bin/dropbearkey" "$root/usr/bin/dropbearconvert")
  while [ ${#pending[@]} -gt 0 ]; do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      [ -e "$libraries/$needed" ] && continue
      found=$(find_library "$needed") || give_up "Dropbear needs $needed, which none of its packages holds."
      cp -L "$found" "$libraries/$needed"
      pending+=("$libraries/$needed")
    done
  done

  # The virtio drivers (the keyboard and tablet through virtio_input and
  # evdev), the power button (gpio-keys through evdev, or ACPI's button when
  # the firmware booted the kernel), the firmware's variables (efivarfs), ext4 and
  # the virtio file system the agent mounts its secrets share with, with
  # what they depend on, in an order insmod can follow.
  modules=$work/packages/lib/modules/$release
  wanted="virtio_mmio virtio_pci virtio_console virtio_blk virtio_net virtio_balloon virtio-gpu virtio_input evdev gpio_keys button crc32c_generic ext4 virtiofs efivarfs"
  # The package leaves the module table to depmod at installation, so each
  # module's own "depends=" entry is read instead; names treat - and _ alike.
  order=()
  declare -A path_of=() seen=()
  while IFS= read -r path; do
    name=$(basename "$path" .ko)
    path_of[${name//-/_}]=${path#"$modules/"}
  done < <(find "$modules/kernel" -name '*.ko')
  add_module() {
    local name=${1//-/_}
    local path=${path_of[$name]:-}
    [ -n "$path" ] || return 0
    [ -z "${seen[$name]:-}" ] || return 0
    seen[$name]=1
    local dep
    for dep in $(tr '\0' '\n' < "$modules/$path" | sed -n 's/^depends=//p' | head -1 | tr ',' ' '); do
      add_module "$dep"
    done
    order+=("$path")
  }
  # What the agent needs first (its port and the secrets share's file
  # system) and the power button (its input device), in a list of their
  # own: the init starts acpid and then the agent once they are in, and
  # loads the rest beside it. A host that hears the agent may stop the
  # guest at once, and a button pressed before acpid runs is lost.
  for module in virtio_mmio virtio_pci virtio_console virtiofs evdev gpio_keys button; do add_module "$module"; done
  first=${#order[@]}
  for module in $wanted; do add_module "$module"; done
  mkdir -p "$root/lib/modules"
  : > "$root/lib/modules/load-order-agent"
  : > "$root/lib/modules/load-order"
  for index in "${!order[@]}"; do
    path=${order[$index]}
    mkdir -p "$root/lib/modules/$(dirname "$path")"
    cp "$modules/$path" "$root/lib/modules/$path"
    if [ "$index" -lt "$first" ]; then
      echo "$path" >> "$root/lib/modules/load-order-agent"
    else
      echo "$path" >> "$root/lib/modules/load-order"
    fi
  done

  cat > "$root/init" << 'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
# The agent's own modules first (its port, the secrets share's file
# system): the host waits for the agent's first answer, so it starts as
# soon as its port is named, while the other modules load.
while read -r module; do insmod "/lib/modules/$module" 2> /dev/null; done < /lib/modules/load-order-agent
hostname corvane-test-guest
ip link set lo up
# Named ports as udev would link them; the host names its ports just after
# the driver binds, so their names are waited for a moment.
mkdir -p /dev/virtio-ports
for _ in $(seq 1 50); do
  for port in /sys/class/virtio-ports/*; do
    [ -s "$port/name" ] && ln -sf "/dev/${port##*/}" "/dev/virtio-ports/$(cat "$port/name")"
  done
  [ -e /dev/virtio-ports/org.corvane.agent ] && break
  sleep 0.1
done
# The power button is heard before the agent answers: the host may stop
# the guest as soon as it does.
acpid -c /etc/acpi -l /var/log/acpid.log
# No graphical session runs here: the agent finds the clipboard of one
# through the Wayland tools' names (below), which keep it in a file.
WAYLAND_DISPLAY=wayland-0 corvane-agent run > /var/log/corvane-agent.log 2>&1 &
while read -r module; do insmod "/lib/modules/$module" 2> /dev/null; done < /lib/modules/load-order
# The firmware's variables, when the firmware booted this kernel.
[ -d /sys/firmware/efi/efivars ] && mount -t efivarfs efivarfs /sys/firmware/efi/efivars
# DHCP for as long as the guest runs: udhcpc stays in the background (-b),
# renews its lease, and keeps asking every few seconds (-t 3 -T 2 -A 3)
# while no server answers, so a network whose DHCP server starts late, or
# comes back after a restart, still gives the guest its address.
if [ -e /sys/class/net/eth0 ]; then
  ip link set eth0 up
  udhcpc -i eth0 -s /etc/udhcpc.script -b -t 3 -T 2 -A 3 > /dev/null 2>&1 &
fi
echo "Corvane test guest ready: $(uname -r)"
# A root shell on the serial console, for a person at the runner's console.
while true; do setsid cttyhack sh; done
INIT
  chmod 0755 "$root/init"
  cat > "$root/etc/acpi/PWRF/00000080" << 'POWER'
#!/bin/sh
sync
poweroff -f
POWER
  chmod 0755 "$root/etc/acpi/PWRF/00000080"
  # The test guest's clipboard: one text in a file, written and read under
  # the names of the Wayland tools the agent shares a clipboard through, so
  # a person at the console (or a test) can copy and paste inside the guest.
  cat > "$root/usr/bin/wl-copy" << 'COPY'
#!/bin/sh
cat > /run/clipboard.new && mv /run/clipboard.new /run/clipboard
COPY
  cat > "$root/usr/bin/wl-paste" << 'PASTE'
#!/bin/sh
[ -f /run/clipboard ] || exit 1
case "$1" in
  --list-types) echo text/plain ;;
  *) cat /run/clipboard ;;
esac
PASTE
  chmod 0755 "$root/usr/bin/wl-copy" "$root/usr/bin/wl-paste"
  # udhcpc's events. A renewal that keeps the address leaves the interface
  # alone (connections go on through it); the address goes only with the
  # lease (deconfig). Each new address is a line on the console, which
  # tests and a person at the console read.
  cat > "$root/etc/udhcpc.script" << 'DHCP'
#!/bin/sh
case "$1" in
  deconfig)
    ip -4 addr flush dev "$interface"
    ;;
  bound|renew)
    if ! ip -4 addr show dev "$interface" | grep -q " inet $ip/${mask:-24} "; then
      ip -4 addr flush dev "$interface"
      ip addr add "$ip/${mask:-24}" dev "$interface"
      echo "Corvane test guest lease: $ip on $interface" > /dev/console
    fi
    [ -n "$router" ] && ip route replace default via "${router%% *}" dev "$interface"
    : > /etc/resolv.conf
    for server in $dns; do echo "nameserver $server" >> /etc/resolv.conf; done
    ;;
esac
exit 0
DHCP
  chmod 0755 "$root/etc/udhcpc.script"
  printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
  printf 'root:x:0:\n' > "$root/etc/group"
  printf 'passwd: files\ngroup: files\nshadow: files\n' > "$root/etc/nsswitch.conf"
  # An account for one user whose one authorised key is the given line, and
  # Dropbear on port 22 for keys only (no passwords, no root), started on
  # demand so every other boot stays as quick and port 22 stays closed. The
  # host key is the one given (an OpenSSH private key file, as a cloud
  # image's seed would bring it), else one made here.
  cat > "$root/usr/sbin/start-ssh-server" << 'SSHD'
#!/bin/sh
usage() {
  echo "usage: start-ssh-server [--host-key <OpenSSH private key file>] <user> <public key line>" >&2
  exit 2
}
given=
if [ "${1:-}" = --host-key ]; then
  given=${2:-}
  [ -f "$given" ] || usage
  shift 2
fi
user=${1:-}
[ $# -ge 2 ] || usage
shift
key=$*
case "$user" in
  "" | [!a-z_]* | *[!a-z0-9_-]*) usage ;;
esac
case "$key" in
  ssh-* | ecdsa-*) ;;
  *) usage ;;
esac
if ! grep -q "^$user:" /etc/passwd; then
  echo "$user:x:1000:1000:$user:/home/$user:/bin/sh" >> /etc/passwd
  echo "$user:x:1000:" >> /etc/group
fi
home=/home/$user
mkdir -p "$home/.ssh"
printf '%s\n' "$key" > "$home/.ssh/authorized_keys"
chown -R 1000:1000 "$home"
chmod 0755 "$home"
chmod 0700 "$home/.ssh"
chmod 0600 "$home/.ssh/authorized_keys"
mkdir -p /etc/dropbear
hostkey=/etc/dropbear/dropbear_ed25519_host_key
if [ -n "$given" ]; then
  rm -f "$hostkey"
  dropbearconvert openssh dropbear "$given" "$hostkey" > /dev/null 2>&1 || { echo "The host key in $given can't be read." >&2; exit 1; }
  # A new key takes a new server.
  if [ -f /run/dropbear.pid ]; then
    old=$(cat /run/dropbear.pid)
    kill "$old" 2> /dev/null
    while kill -0 "$old" 2> /dev/null; do sleep 0.1; done
    rm -f /run/dropbear.pid
  fi
fi
[ -f "$hostkey" ] || dropbearkey -t ed25519 -f "$hostkey" > /dev/null 2>&1 || exit 1
if [ ! -f /run/dropbear.pid ] || ! kill -0 "$(cat /run/dropbear.pid)" 2> /dev/null; then
  dropbear -r "$hostkey" -p 22 -s -w -P /run/dropbear.pid 2>> /var/log/dropbear.log || exit 1
fi
# Dropbear may go to the background before it listens: said once it does.
for _ in $(seq 1 100); do
  grep -q ':0016 [0-9A-F]*:0000 0A' /proc/net/tcp 2> /dev/null && break
  sleep 0.1
done
grep -q ':0016 [0-9A-F]*:0000 0A' /proc/net/tcp 2> /dev/null || { echo "Dropbear didn't start listening on port 22 (see /var/log/dropbear.log)." >&2; exit 1; }
echo "Corvane test guest SSH server: $user on port 22"
SSHD
  chmod 0755 "$root/usr/sbin/start-ssh-server"
  printf 'PRETTY_NAME="Corvane test guest"\nNAME="Corvane test guest"\nID=corvane-test-guest\n' > "$root/etc/os-release"

  staged=$work/image
  mkdir -p "$staged"
  cp "$work/packages/boot/vmlinuz-$release" "$staged/vmlinuz"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -6 > "$staged/initramfs.cpio.gz"
  echo "console=ttyAMA0 rdinit=/init panic=-1" > "$staged/cmdline"
  echo "$release" > "$staged/release"

  # The bootable disk: sparse, 1 GiB, its EFI system partition from 1 MiB
  # to 129 MiB. systemd-boot finds its one entry at once (no menu shown).
  disk=$staged/disk.img
  truncate -s 1G "$disk"
  printf 'label: gpt\nstart=2048, size=262144, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system"\n' |
    sfdisk -q "$disk"
  esp="$disk@@$((2048 * 512))"
  # Two sectors a cluster: FAT32 wants 65525 clusters at least, more than the
  # size of the whole file would give it. (It notes that the file goes on past
  # the partition, which it should.)
  mkfs.fat -F 32 -s 2 -n CORVANE --offset 2048 "$disk" $((262144 / 2)) > /dev/null 2>&1
  mmd -i "$esp" ::/EFI ::/EFI/BOOT ::/loader ::/loader/entries
  mcopy -i "$esp" "$work/packages/usr/lib/systemd/boot/efi/systemd-bootaa64.efi" ::/EFI/BOOT/BOOTAA64.EFI
  mcopy -i "$esp" "$staged/vmlinuz" ::/vmlinuz
  mcopy -i "$esp" "$staged/initramfs.cpio.gz" ::/initramfs.cpio.gz
  printf 'timeout 0\ndefault corvane-test-guest.conf\n' > "$work/loader.conf"
  printf 'title Corvane test guest\nlinux /vmlinuz\ninitrd /initramfs.cpio.gz\noptions %s\n' "$(cat "$staged/cmdline")" \
    > "$work/corvane-test-guest.conf"
  mcopy -i "$esp" "$work/loader.conf" ::/loader/loader.conf
  mcopy -i "$esp" "$work/corvane-test-guest.conf" ::/loader/entries/corvane-test-guest.conf
  # The loader alone, for a disc that boots the same guest (tests make one).
  cp "$work/packages/usr/lib/systemd/boot/efi/systemd-bootaa64.efi" "$staged/BOOTAA64.EFI"
  mkdir -p "$cache/images"
  rm -rf "$image"
  mv "$staged" "$image"
  # Only the newest guest is kept.
  find "$cache/images" -mindepth 1 -maxdepth 1 -not -name "$key" -exec rm -rf {} +
  # Packages of other versions are of no more use.
  for deb in "$debs"/*.deb; do
    case "$deb" in
      "$debs/${kernel}_"*|"$debs/busybox-static_"*|"$debs/systemd-boot-efi_"*) ;;
      *)
        keep=0
        for name in $ssh_packages; do
          case "$deb" in "$debs/${name}_"*) keep=1 ;; esac
        done
        [ "$keep" = 1 ] || rm -f "$deb"
        ;;
    esac
  done
fi

mkdir -p "$out"
for file in vmlinuz initramfs.cpio.gz cmdline release BOOTAA64.EFI disk.img; do
  cmp -s "$image/$file" "$out/$file" 2> /dev/null || cp --sparse=always "$image/$file" "$out/$file"
done
echo "Linux test guest ($release) in $out"
