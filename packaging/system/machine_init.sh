#!/bin/bash
# PID 1 of the test machine's namespaces until it becomes systemd: builds
# the machine's root as an overlay of this machine's root (a tmpfs upper
# layer, so every change, /etc's included, lands in memory that goes with
# the namespace), gives it its own /run, /tmp, /dev, /proc and a cgroup
# subtree, masks the units that would touch the kernel or a console, checks
# that the root it is about to start systemd on is the overlay, and only
# then starts systemd there.
#
#   machine_init.sh <scratch folder> <marker>
set -euo pipefail
scratch=$1
marker=$2

# Nothing mounted here reaches the machine's own mount table.
mount --make-rprivate /
mount -t tmpfs -o mode=0755,size=6g corvane-machine "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay corvane-machine -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
root=$scratch/root
# The marker exists only in the overlay's upper layer.
echo "$marker" > "$root/.corvane-test-machine"

mount -t proc proc "$root/proc"
# The kernel's settings stay read-only (systemd-sysctl's condition fails,
# and nothing else can write them), as nspawn does.
for p in sys sysrq-trigger irq bus; do
  if [ -e "$root/proc/$p" ]; then mount --bind "$root/proc/$p" "$root/proc/$p"; mount -o remount,bind,ro "$root/proc/$p"; fi
done
mount -t sysfs -o ro sysfs "$root/sys"
# The cgroup namespace's root is the subtree the test made for the machine.
mount -t cgroup2 -o nsdelegate cgroup2 "$root/sys/fs/cgroup"

# A /dev of its own, with only the devices the machine needs.
mount -t tmpfs -o mode=0755,nosuid corvane-dev "$root/dev"
for node in null zero full random urandom tty net/tun kvm; do
  [ -e "/dev/$node" ] || continue
  mkdir -p "$(dirname "$root/dev/$node")"
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
touch "$root/dev/console"
mount --bind /dev/null "$root/dev/console"
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
mount -t tmpfs -o mode=0755,size=1g corvane-run "$root/run"
mount -t tmpfs -o mode=1777,size=2g corvane-tmp "$root/tmp"

# Units that touch the kernel, the console or the clock, or empty folders
# on a schedule: masked.
for unit in systemd-sysctl.service systemd-modules-load.service systemd-remount-fs.service \
  getty@.service serial-getty@.service console-getty.service container-getty@.service getty.target \
  systemd-tmpfiles-clean.timer systemd-tmpfiles-clean.service systemd-binfmt.service \
  proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount systemd-timesyncd.service \
  systemd-udevd.service systemd-udev-trigger.service systemd-udev-settle.service kmod-static-nodes.service \
  systemd-hwdb-update.service systemd-firstboot.service systemd-random-seed.service sys-kernel-config.mount \
  sys-kernel-debug.mount sys-kernel-tracing.mount sys-fs-fuse-connections.mount dev-hugepages.mount \
  dev-mqueue.mount systemd-pstore.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
  e2scrub_reap.service fstrim.timer cron.service ssh.service systemd-journald-audit.socket \
  systemd-networkd.service systemd-networkd-wait-online.service networking.service \
  postgresql.service postgresql@.service; do
  ln -sfn /dev/null "$root/etc/systemd/system/$unit"
done
ln -sfn /lib/systemd/system/multi-user.target "$root/etc/systemd/system/default.target"
: > "$root/etc/machine-id"
echo corvane-test > "$root/etc/hostname"
hostname corvane-test

cd "$root"
mkdir -p .old-root
pivot_root . .old-root
umount -l /.old-root
rmdir /.old-root
cd /
# The root systemd starts on must be the overlay holding the marker.
[ "$(stat -f -c %T /)" = overlayfs ] || { echo "machine_init: / is not the overlay; not starting systemd" >&2; exit 1; }
[ "$(cat /.corvane-test-machine 2> /dev/null)" = "$marker" ] || { echo "machine_init: no marker; not starting systemd" >&2; exit 1; }
exec env -i container=corvane-test PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd --system --log-target=console --show-status=no
