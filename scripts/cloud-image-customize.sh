#!/bin/sh
# The last touches of the cloud image's tree (scripts/cloud-image.sh runs it as
# mmdebstrap's customize hook, inside the build's user namespace): what makes
# each VM's first boot its own (no machine id, no SSH host keys), the root by
# its label, a UTF-8 locale and UTC ready, and nothing that would wait for a
# person at the console.
set -eu
root=$1

printf 'LABEL=cloudimg-rootfs / ext4 defaults,errors=remount-ro 0 1\n' > "$root/etc/fstab"
# systemd makes the machine's id at its first boot; cloud-init its host keys.
: > "$root/etc/machine-id"
rm -f "$root/var/lib/dbus/machine-id" "$root"/etc/ssh/ssh_host_*
echo localhost > "$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
# systemd-firstboot would ask the console for what a cloud image leaves to cloud-init.
ln -sf /dev/null "$root/etc/systemd/system/systemd-firstboot.service"
ln -sf /usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"
echo Etc/UTC > "$root/etc/timezone"
# cloud-init's locale module asks for en_US.UTF-8: made here once rather than
# under emulation at every first boot.
sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' "$root/etc/locale.gen"
chroot "$root" locale-gen > /dev/null
chroot "$root" update-locale LANG=en_US.UTF-8
# The network: ifupdown brings up what cloud-init writes; the loopback here.
printf 'auto lo\niface lo inet loopback\n\nsource /etc/network/interfaces.d/*\n' > "$root/etc/network/interfaces"
# Nothing left of the build's own resolver or package lists.
rm -f "$root/etc/resolv.conf"
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin
