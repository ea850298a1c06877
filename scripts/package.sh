#!/usr/bin/env bash
# Builds Corvane's Debian package, corvane_<version>_<arch>.deb, from an
# installed tree (by default the Release tree `scripts/run.sh --build-only`
# makes): the tree under /opt/corvane/Corvane.app, the desktop entry and its
# hicolor icons under /usr/share, the root helpers' socket and service units
# and the control service's user unit under /usr/lib/systemd, and the
# polkit action through which the application asks to switch the helpers on.
#
#   scripts/package.sh [--tree <Corvane.app>] [--out <folder>] [--no-lintian]
#
# Prints the package's path. lintian, where installed, checks it; the
# warnings packaging/README.md lists are accepted, any error fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

tree=build/release/Corvane.app
out=build/package
lint=1
while (($#)); do
  case "$1" in
  --tree) tree=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  --no-lintian) lint=0; shift ;;
  *) echo "usage: scripts/package.sh [--tree <Corvane.app>] [--out <folder>] [--no-lintian]" >&2; exit 64 ;;
  esac
done
if [ ! -x "$tree/Contents/MacOS/Corvane" ] || [ ! -x "$tree/Contents/Helpers/CorvaneAdminHelper" ]; then
  echo "There is no built installed tree at $tree: run scripts/run.sh --build-only first." >&2
  exit 1
fi

version=$(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$tree/Contents/Info.plist")
[ -n "$version" ] || { echo "The tree's Info.plist names no version." >&2; exit 1; }
arch=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd)
package="$out/corvane_${version}_${arch}.deb"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
bundle="$root/opt/corvane/Corvane.app"
install -d -m 0755 "$root/opt/corvane"
cp -a "$tree" "$bundle"
# The host's programs without their symbols (the guest's agent, for
# another machine, is stripped as built).
while IFS= read -r -d '' file; do
  if head -c 20 "$file" | od -An -tx1 | tr -d ' \n' | grep -q '^7f454c46020101.*3e00'; then
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$file"
  fi
done < <(find "$bundle" -type f -perm -u+x -print0)
# What the package installs is root's and writable by root alone, as the
# helpers' checks of their callers' programs require.
chmod -R u+rwX,go+rX,go-w "$bundle"

# The root helpers' units, the control service's user unit.
install -D -m 0644 -t "$root/usr/lib/systemd/system" packaging/systemd/system/*
install -D -m 0644 -t "$root/usr/lib/systemd/user" packaging/systemd/user/*
install -D -m 0644 packaging/tmpfiles/corvane.conf "$root/usr/lib/tmpfiles.d/corvane.conf"
install -D -m 0644 packaging/polkit/com.halvorn.corvane.policy "$root/usr/share/polkit-1/actions/com.halvorn.corvane.policy"
install -D -m 0755 packaging/corvane-helper-units "$root/usr/libexec/corvane/corvane-helper-units"

# The desktop entry and icons, made by the tree's own tool, naming the
# installed path.
XDG_DATA_HOME="$root/usr/share" QT_QPA_PLATFORM=offscreen \
  "$bundle/Contents/Resources/platform-tools/corvane-desktop-entry" install "$bundle" > /dev/null
sed -i "s|$root||g" "$root/usr/share/applications/com.halvorn.corvane.desktop"
find "$root/usr/share" -type f -exec chmod 0644 {} +

# Debian's documentation files.
install -d -m 0755 "$root/usr/share/doc/corvane"
install -m 0644 packaging/copyright "$root/usr/share/doc/corvane/copyright"
printf 'corvane (%s) unstable; urgency=medium\n\n  * Built from the Corvane tree.\n\n -- Corvane <corvane@halvorn.com>  %s\n' \
  "$version" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(stat -c %Y "$tree/Contents/Info.plist")}")" |
  gzip -9n > "$root/usr/share/doc/corvane/changelog.gz"
chmod 0644 "$root/usr/share/doc/corvane/changelog.gz"
# What lintian rightly says of a package of Debian's own but is this
# package's design (packaging/README.md says why).
install -D -m 0644 packaging/lintian-overrides "$root/usr/share/lintian/overrides/corvane"
find "$root" -type d -exec chmod 0755 {} +

# The shared libraries the programs link, as Debian's packages, and the
# tools they run.
mkdir -p "$stage/debian"
printf 'Source: corvane\n\nPackage: corvane\nArchitecture: any\n' > "$stage/debian/control"
mapfile -t elves < <(find "$bundle" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q "ELF" && echo "$1"' _ {} \;)
shlibs=$(cd "$stage" && dpkg-shlibdeps -O --ignore-missing-info "${elves[@]/#/-e}" 2> /dev/null |
  sed -n 's/^shlibs:Depends=//p')
tools="qemu-system-arm, qemu-utils, qemu-efi-aarch64, dnsmasq-base, nftables, iproute2, openssh-client"
depends=${shlibs:+$shlibs, }$tools
installed_size=$(du -sk --apparent-size "$root" | cut -f1)

install -d -m 0755 "$root/DEBIAN"
cat > "$root/DEBIAN/control" <<CONTROL
Package: corvane
Version: $version
Architecture: $arch
Maintainer: Corvane <corvane@halvorn.com>
Installed-Size: $installed_size
Depends: $depends
Recommends: pkexec, systemd-resolved
Section: admin
Priority: optional
Homepage: https://halvorn.com/corvane
Description: virtual machines for this computer's users
 Corvane runs Linux virtual machines for each user of the machine: a desktop
 application, a control service per user and one runner per VM. Two small
 root helpers start on demand through their sockets: the network fabric
 (bridges, taps, NAT and DHCP for the VMs' shared networks) and the
 administrator helper (firewall rules, VLANs, the command-line tool's links
 and the VMs' names on the host).
CONTROL
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$root/DEBIAN/"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control"

rm -f "$package"
dpkg-deb --root-owner-group -Zxz --build "$root" "$package" > /dev/null
echo "$package"

if ((lint)) && command -v lintian > /dev/null; then
  # The accepted tags are the ones packaging/README.md explains.
  mapfile -t accepted < <(sed -n 's/^- `\([a-z0-9-]*\)`.*/\1/p' "$repo/packaging/README.md")
  # (Its notice that it runs as root is no finding.)
  report=$(lintian --tag-display-limit 0 "$package" 2>&1 | grep -v '^running with root privileges is not recommended!$' || true)
  for tag in "${accepted[@]}"; do report=$(printf '%s\n' "$report" | grep -v ": $tag\( \|$\)" || true); done
  if [ -n "$report" ]; then printf '%s\n' "$report" >&2; fi
  if printf '%s\n' "$report" | grep -q '^E: '; then
    echo "lintian found errors in $package." >&2
    exit 1
  fi
fi
