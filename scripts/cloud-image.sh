#!/usr/bin/env bash
# Builds a Debian 12 arm64 cloud image from Debian's packages: the image a
# vendor would publish for NoCloud (cloud-init, OpenSSH, systemd, ifupdown with
# DHCP, sudo, resize2fs and growpart, locales), as one EFI-bootable qcow2 disk:
# a GPT with an EFI system partition (systemd-boot as EFI/BOOT/BOOTAA64.EFI, one
# loader entry, the kernel and a small busybox initramfs that finds the root by
# its label and hands over to systemd) and the root file system as the disk's
# second partition, labelled "cloudimg-rootfs". Made without loop devices or
# mounts of the machine: sfdisk, mkfs.fat --offset, mcopy, mkfs.ext4 -d -E offset=.
#
#   scripts/cloud-image.sh [output folder] [cache folder]
#
# Output: <output folder>/debian-12-arm64.qcow2 (default build/cloud-image of
# the source tree). The image is kept in the cache folder (default
# build/cloud-image-cache) under the versions of every package it holds: a
# second run with the same archive only copies it.
#
# The packages' maintainer scripts are arm64 programs: they run under
# qemu-aarch64-static, registered in a binfmt_misc of a user namespace of the
# script's own (kernels since 6.7 give each user namespace its own), inside
# which mmdebstrap builds the tree. The machine's binfmt registrations, mounts
# and package configuration are never changed; a kernel that can't give the
# namespace or its binfmt_misc gets a plain note and an exit status of 0,
# without an image.
set -euo pipefail

# The image's recipe: raise it when what goes into the image changes, so a
# cached image of the same package versions is made again.
recipe=1
name=debian-12-arm64.qcow2
packages=(
  systemd-sysv udev dbus cloud-init cloud-guest-utils openssh-server sudo
  linux-image-cloud-arm64 ifupdown isc-dhcp-client iproute2 ca-certificates
  e2fsprogs locales tzdata busybox-static systemd-boot-efi netbase less
)

here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  # --- Inside the user namespace: root of it, with a private mount table. ---
  shift
  root=$1 mirror=$2 log=$3
  shift 3
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # F: the interpreter is opened now, so it runs inside the new tree too.
  printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:FOC' \
    > /proc/sys/fs/binfmt_misc/register
  include=$(IFS=,; echo "$*")
  # The kernel's initramfs hook is diverted to nothing: mkinitramfs under
  # user emulation takes a quarter of an hour, and the image boots through an
  # initramfs of its own (below). Documentation and translations are left out.
  exec mmdebstrap --mode=root --variant=apt --architectures=arm64 --skip=check/qemu \
    --include="$include" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-include=/usr/share/locale/locale.alias' \
    --dpkgopt=force-unsafe-io --aptopt='Acquire::Languages "none"' \
    --essential-hook='chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs && printf "#!/bin/sh\nexit 0\n" > "$1/usr/sbin/update-initramfs" && chmod 0755 "$1/usr/sbin/update-initramfs"' \
    --customize-hook="\"$here/scripts/cloud-image-customize.sh\" \"\$1\"" \
    bookworm "$root" "deb $mirror bookworm main" "deb $mirror bookworm-updates main" > "$log" 2>&1
fi

out=${1:-$here/build/cloud-image}
cache=${2:-$here/build/cloud-image-cache}

not_here() {
  echo "The Debian arm64 cloud image wasn't built: $1" >&2
  exit 0
}
fail() {
  echo "$1" >&2
  exit 1
}

for tool in mmdebstrap unshare apt-get apt-cache sha256sum sfdisk mkfs.fat mmd mcopy mkfs.ext4 qemu-img cpio gzip; do
  command -v "$tool" > /dev/null || fail "$tool is missing; run scripts/install-deps.sh."
done
[ -x /usr/bin/qemu-aarch64-static ] || fail "qemu-aarch64-static is missing; run scripts/install-deps.sh (Debian's qemu-user-static)."

if [ "$(id -u)" != 0 ]; then
  command -v newuidmap > /dev/null ||
    not_here "newuidmap is missing (Debian's uidmap), which gives the image's files their owners in a user namespace."
  grep -q "^$(id -un):" /etc/subuid 2> /dev/null ||
    not_here "this user has no ranges of ids in /etc/subuid and /etc/subgid, which the image's files need as their owners."
fi
mkdir -p "$cache" 2> /dev/null || fail "The cache folder $cache can't be made; name one this user can write to."
cache=$(cd "$cache" && pwd)

# A user namespace of our own (with a mount and a pid namespace), whose
# root owns the image's files: root maps its own ids one to one, so the
# tree's owners are the real ones; another user maps its ranges of ids
# (/etc/subuid, through newuidmap).
in_namespace() {
  if [ "$(id -u)" != 0 ]; then
    unshare --user --map-root-user --map-auto --mount --pid --fork "$@"
    return
  fi
  local fifo pid own
  fifo=$(mktemp -u "$cache/namespace.XXXXXX")
  mkfifo -m 0600 "$fifo"
  unshare --user --mount --pid --fork sh -c 'read -r _ < "$0"; rm -f "$0"; exec "$@"' "$fifo" "$@" &
  pid=$!
  own=$(readlink /proc/self/ns/user)
  while [ "$(readlink "/proc/$pid/ns/user" 2> /dev/null)" = "$own" ]; do sleep 0.01; done
  if ! { echo '0 0 65536' > "/proc/$pid/uid_map" && echo '0 0 65536' > "/proc/$pid/gid_map"; } 2> /dev/null; then
    kill "$pid" 2> /dev/null; wait "$pid" 2> /dev/null; rm -f "$fifo"
    return 1
  fi
  echo > "$fifo"
  wait "$pid"
}
in_namespace true 2> /dev/null ||
  not_here "this kernel doesn't let this user make a user namespace (unprivileged user namespaces are off)."
in_namespace sh -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' 2> /dev/null ||
  not_here "this kernel doesn't give a user namespace a binfmt_misc of its own (Linux 6.7 and later do), which the arm64 packages' scripts need to run."

# The package versions the image would hold, from a private apt state.
state=$cache/apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/empty"
touch "$state/status"
mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p' /etc/apt/sources.list.d/debian.sources 2> /dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
printf 'deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
  "$mirror" bookworm "$mirror" bookworm-updates > "$state/sources.list"
apt_options=(
  -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
  -o "Dir::Cache=$state/cache" -o "Dir::Etc::SourceList=$state/sources.list"
  -o "Dir::Etc::SourceParts=$state/empty" -o "Dir::Etc::Preferences=$state/empty/none"
  -o "Dir::Etc::PreferencesParts=$state/empty" -o "Dir::Etc::Parts=$state/empty"
  -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o APT::Install-Recommends=false
  -o Acquire::Languages=none -o Debug::NoLocking=1 -o APT::Sandbox::User=root
)
apt-get -qq "${apt_options[@]}" update > "$state/update.log" 2>&1 ||
  not_here "Debian's arm64 package lists couldn't be fetched from $mirror (see $state/update.log)."
# Everything the packages pull in, with the essential set, by version.
essential=$(apt-cache "${apt_options[@]}" dumpavail 2> /dev/null | awk '/^Package:/ {p=$2} /^Essential: yes/ {print p}' | sort -u)
resolved=$(apt-get "${apt_options[@]}" -s install "${packages[@]}" $essential 2> "$state/resolve.log" | sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p' | LC_ALL=C sort) ||
  fail "The image's packages can't be installed together from $mirror (see $state/resolve.log)."
[ -n "$resolved" ] || fail "The image's packages can't be installed together from $mirror (see $state/resolve.log)."
key=$(printf '%s\n' "recipe=$recipe" "$resolved" | sha256sum | cut -c1-24)
image=$cache/images/$key

if [ ! -f "$image/$name" ]; then
  echo "Building the Debian arm64 cloud image ($(echo "$resolved" | wc -l) packages; about 10 to 15 minutes)..."
  started=$(date +%s)
  work=$(mktemp -d "$cache/assemble.XXXXXX")
  trap 'in_namespace rm -rf "$work"' EXIT
  # The tree is kept until its disk is made, so a disk that fails to
  # assemble doesn't cost the tree again.
  root=$cache/tree/$key
  if [ ! -f "$root.done" ]; then
    rm -rf "$cache/tree"
    mkdir -p "$cache/tree"
    in_namespace "$0" --inside "$root" "$mirror" "$cache/mmdebstrap.log" "${packages[@]}" ||
      fail "mmdebstrap couldn't build the image's tree (see $cache/mmdebstrap.log)."
    touch "$root.done"
    echo "Tree built in $(($(date +%s) - started)) s; assembling the disk..."
  fi

  kernel=$(ls "$root"/boot/vmlinuz-* | head -1)
  release=${kernel##*/vmlinuz-}
  # The initramfs: busybox, the modules that reach the root (virtio's PCI
  # transport and block device, ext4), and an /init that mounts the file
  # system of the label the command line names and switches to systemd.
  initramfs=$work/initramfs
  mkdir -p "$initramfs"/{bin,dev,proc,sys,newroot,lib/modules}
  install -m 0755 "$root/bin/busybox" "$initramfs/bin/busybox"
  modules=$root/lib/modules/$release
  order=()
  declare -A path_of=() seen=()
  while IFS= read -r path; do
    module=$(basename "$path"); module=${module%%.ko*}
    path_of[${module//-/_}]=${path#"$modules/"}
  done < <(find "$modules/kernel" -name '*.ko*')
  add_module() {
    local module=${1//-/_}
    local path=${path_of[$module]:-}
    [ -n "$path" ] || return 0
    [ -z "${seen[$module]:-}" ] || return 0
    seen[$module]=1
    local dep
    for dep in $(grep "^${path}:" "$modules/modules.dep" | cut -d: -f2); do
      dep=$(basename "$dep"); add_module "${dep%%.ko*}"
    done
    order+=("$path")
  }
  for module in virtio_pci virtio_blk crc32c_generic ext4; do add_module "$module"; done
  : > "$initramfs/lib/modules/load-order"
  for path in "${order[@]}"; do
    mkdir -p "$initramfs/lib/modules/$(dirname "$path")"
    case "$path" in
      *.ko.xz) xz -dc "$modules/$path" > "$initramfs/lib/modules/${path%.xz}"; path=${path%.xz} ;;
      *) cp "$modules/$path" "$initramfs/lib/modules/$path" ;;
    esac
    echo "$path" >> "$initramfs/lib/modules/load-order"
  done
  cat > "$initramfs/init" << 'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do insmod "/lib/modules/$module" 2> /dev/null; done < /lib/modules/load-order
root=LABEL=cloudimg-rootfs
for word in $(cat /proc/cmdline); do
  case "$word" in root=*) root=${word#root=} ;; esac
done
device=
for _ in $(seq 1 100); do
  device=$(findfs "$root" 2> /dev/null) && break
  sleep 0.1
done
if [ -z "$device" ] || ! mount -t ext4 -o ro "$device" /newroot; then
  echo "The root file system ($root) wasn't found."
  exec sh
fi
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
INIT
  chmod 0755 "$initramfs/init"
  (cd "$initramfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -6 > "$work/initrd.img"

  # The disk: 3 GiB, sparse; the EFI system partition from 1 MiB to 129 MiB,
  # the root from there to 33 sectors before the end (the GPT's backup).
  raw=$work/disk.raw
  size=$((3 * 1024 * 1024 * 1024))
  truncate -s "$size" "$raw"
  root_start=$((2048 + 262144))
  root_sectors=$((size / 512 - root_start - 34))
  printf 'label: gpt\nstart=2048, size=262144, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system"\nstart=%s, size=%s, type=B921B045-1DF0-41C3-AF44-4C6F280D3FAE, name="root"\n' \
    "$root_start" "$root_sectors" | sfdisk -q "$raw"
  mkfs.fat -F 32 -s 2 -n UEFI --offset 2048 "$raw" $((262144 / 2)) > /dev/null 2>&1
  esp="$raw@@$((2048 * 512))"
  mmd -i "$esp" ::/EFI ::/EFI/BOOT ::/loader ::/loader/entries
  mcopy -i "$esp" "$root/usr/lib/systemd/boot/efi/systemd-bootaa64.efi" ::/EFI/BOOT/BOOTAA64.EFI
  mcopy -i "$esp" "$kernel" ::/vmlinuz
  mcopy -i "$esp" "$work/initrd.img" ::/initrd.img
  printf 'timeout 0\ndefault debian.conf\n' > "$work/loader.conf"
  printf 'title Debian GNU/Linux 12 (bookworm)\nlinux /vmlinuz\ninitrd /initrd.img\noptions root=LABEL=cloudimg-rootfs ro console=tty0 console=ttyAMA0 panic=-1\n' > "$work/debian.conf"
  mcopy -i "$esp" "$work/loader.conf" ::/loader/loader.conf
  mcopy -i "$esp" "$work/debian.conf" ::/loader/entries/debian.conf
  # Run where the ids are the tree's (the namespace), so owners stay as they are.
  in_namespace mkfs.ext4 -q -F -L cloudimg-rootfs -d "$root" -E offset=$((root_start * 512)) "$raw" $((root_sectors / 2))k
  mkdir -p "$work/image"
  qemu-img convert -c -O qcow2 "$raw" "$work/image/$name"
  echo "$release" > "$work/image/release"
  echo "$resolved" > "$work/image/packages"
  echo "$(($(date +%s) - started))" > "$work/image/assembly-seconds"
  mkdir -p "$cache/images"
  rm -rf "$image"
  mv "$work/image" "$image"
  find "$cache/images" -mindepth 1 -maxdepth 1 -not -name "$key" -exec rm -rf {} +
  in_namespace rm -rf "$cache/tree"
  echo "Image assembled in $(($(date +%s) - started)) s."
fi

mkdir -p "$out"
cmp -s "$image/$name" "$out/$name" 2> /dev/null || cp "$image/$name" "$out/$name"
[ ! -f "$image/assembly-seconds" ] || cp "$image/assembly-seconds" "$out/assembly-seconds"
echo "Debian arm64 cloud image ($(cat "$image/release"), $(du -m "$out/$name" | cut -f1) MiB) in $out/$name"
