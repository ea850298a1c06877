#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build needs and is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libfmt-dev libasio-dev libssl-dev libcurl4-openssl-dev
  liblzma-dev libicu-dev libplist-dev zlib1g-dev libzip-dev qt6-base-dev qt6-svg-dev
  libgtest-dev libgmock-dev libbenchmark-dev socat
  clang libclang-rt-14-dev lld
  g++-aarch64-linux-gnu qemu-user
  libisofs-dev cloud-init unzip python3
  fonts-dejavu-core xvfb x11-utils xclip imagemagick desktop-file-utils
  openssh-client expect iproute2
  xz-utils curl qemu-utils libnbd-bin openssl qemu-system-arm cpio
  qemu-efi-aarch64 fdisk dosfstools mtools xorriso
  dnsutils dnsmasq-base nftables
  mmdebstrap qemu-user-static
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # cloud-init is installed for its schema check only: the marker keeps it
  # from ever running at this machine's boot.
  $sudo mkdir -p /etc/cloud
  $sudo touch /etc/cloud/cloud-init.disabled
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
