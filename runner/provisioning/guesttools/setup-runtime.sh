#!/bin/sh
# Installs a container runtime in this Linux guest for one user, with the
# guest's own package manager. containerd comes as the nerdctl full bundle:
# from the Mac's cache share "corvane-cache" when it holds the archive, else
# downloaded; either way it is unpacked only when its SHA-256 matches the
# digest pinned below.
#
# Usage: sudo sh setup-runtime.sh <containerd|docker|podman|k3s> --user NAME
#
# Exit status: 0 installed, 1 failed, 2 refused (unknown runtime, bad user).
#
# In a simulated guest (CORVANE_SYSTEM_ROOT names a folder) every guest path
# lies under that folder and programs are found only in its bin folders.
set -u

NERDCTL_VERSION=2.4.0
NERDCTL_ARCHIVE="nerdctl-full-$NERDCTL_VERSION-linux-arm64.tar.gz"
NERDCTL_URL="https://github.com/containerd/nerdctl/releases/download/v$NERDCTL_VERSION/$NERDCTL_ARCHIVE"
NERDCTL_SHA256=@CORVANE_NERDCTL_SHA256@
CACHE_TAG=corvane-cache

R=${CORVANE_SYSTEM_ROOT:-}
[ "$R" = / ] && R=
if [ -n "$R" ]; then
    PATH="$R/usr/local/sbin:$R/usr/local/bin:$R/usr/sbin:$R/usr/bin:$R/sbin:$R/bin"
    export PATH
fi

say() { echo "setup-runtime: $*" >&2; }
refuse() { say "$*"; exit 2; }
fail() { say "$*"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

runtime=${1-}
[ $# -gt 0 ] && shift
user=
while [ $# -gt 0 ]; do
    case $1 in
        --user) [ $# -ge 2 ] || refuse "--user needs a name."; user=$2; shift 2 ;;
        *) refuse "unknown argument: $1" ;;
    esac
done

case $runtime in
    containerd|docker|podman|k3s) ;;
    *) refuse "unknown runtime '$runtime'; choose containerd, docker, podman or k3s." ;;
esac
# The account name goes into commands below: only the characters a Linux
# account name is made of are accepted.
case $user in
    '') refuse "a user is needed: --user NAME." ;;
    -*|*[!a-z0-9_-]*) refuse "'$user' isn't a valid account name." ;;
esac

manager=
for candidate in apt-get dnf yum zypper apk pacman; do
    if have "$candidate"; then manager=$candidate; break; fi
done

install_packages() {
    case $manager in
        apt-get) DEBIAN_FRONTEND=noninteractive apt-get update -q && \
                 DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" ;;
        dnf) dnf install -y "$@" ;;
        yum) yum install -y "$@" ;;
        zypper) zypper --non-interactive install "$@" ;;
        apk) apk add --no-cache "$@" ;;
        pacman) pacman -S --noconfirm --needed "$@" ;;
        *) fail "no supported package manager was found in this guest." ;;
    esac
}

enable_service() {
    if have systemctl; then
        systemctl enable --now "$1"
    elif have rc-update; then
        rc-update add "$1" default && rc-service "$1" start
    else
        say "no service manager found; start $1 yourself."
    fi
}

add_to_group() {
    if have usermod; then usermod -aG "$2" "$1"
    elif have addgroup; then addgroup "$1" "$2"
    else say "couldn't add $1 to the group $2."
    fi
}

sha256_of() {
    if have sha256sum; then sha256sum "$1" | cut -d' ' -f1
    elif have shasum; then shasum -a 256 "$1" | cut -d' ' -f1
    else return 1
    fi
}

install_containerd() {
    case $NERDCTL_SHA256 in
        *[!0-9a-f]*|'') fail "this guest-tools volume has no pinned digest for $NERDCTL_ARCHIVE; nothing was unpacked." ;;
    esac
    [ ${#NERDCTL_SHA256} -eq 64 ] || fail "the pinned digest of $NERDCTL_ARCHIVE isn't a SHA-256; nothing was unpacked."
    work=$(mktemp -d "$R/tmp/corvane-runtime.XXXXXX") || fail "couldn't make a temporary folder."
    mounted=
    cleanup() {
        [ -n "$mounted" ] && umount "$mounted" 2>/dev/null && rmdir "$mounted" 2>/dev/null
        rm -rf "$work"
    }
    trap cleanup EXIT
    archive="$work/$NERDCTL_ARCHIVE"

    # The Mac's copy first: the cache share, mounted read-only for the copy.
    cache="$R/run/corvane/$CACHE_TAG"
    if [ ! -f "$cache/$NERDCTL_ARCHIVE" ]; then
        mkdir -p "$cache" && mount -t virtiofs -o ro "$CACHE_TAG" "$cache" 2>/dev/null && mounted=$cache
    fi
    if [ -f "$cache/$NERDCTL_ARCHIVE" ]; then
        cp "$cache/$NERDCTL_ARCHIVE" "$archive" || rm -f "$archive"
        if [ -f "$archive" ] && [ "$(sha256_of "$archive")" != "$NERDCTL_SHA256" ]; then
            say "the cached $NERDCTL_ARCHIVE doesn't match its pinned digest; downloading it instead."
            rm -f "$archive"
        fi
    fi
    if [ ! -f "$archive" ]; then
        if have curl; then curl -fsSL --retry 3 -o "$archive" "$NERDCTL_URL" || rm -f "$archive"
        elif have wget; then wget -q -O "$archive" "$NERDCTL_URL" || rm -f "$archive"
        else fail "neither curl nor wget is installed, and the Mac's cache has no $NERDCTL_ARCHIVE."
        fi
        [ -f "$archive" ] || fail "$NERDCTL_ARCHIVE couldn't be downloaded."
    fi
    digest=$(sha256_of "$archive") || fail "no SHA-256 tool is installed; nothing was unpacked."
    [ "$digest" = "$NERDCTL_SHA256" ] || fail "$NERDCTL_ARCHIVE doesn't match its pinned digest; nothing was unpacked."

    mkdir -p "$R/usr/local" && tar -xzf "$archive" -C "$R/usr/local" || fail "$NERDCTL_ARCHIVE couldn't be unpacked."
    enable_service containerd || fail "containerd couldn't be started."
    if [ -e "$R/usr/local/lib/systemd/system/buildkit.service" ] || [ -e "$R/etc/systemd/system/buildkit.service" ]; then
        enable_service buildkit || say "buildkit couldn't be started."
    fi
}

case $runtime in
    containerd)
        install_containerd
        ;;
    docker)
        case $manager in
            apt-get) install_packages docker.io ;;
            dnf|yum) install_packages moby-engine || install_packages docker ;;
            *) install_packages docker ;;
        esac || fail "docker couldn't be installed with $manager."
        enable_service docker || fail "docker couldn't be started."
        add_to_group "$user" docker
        ;;
    podman)
        install_packages podman || fail "podman couldn't be installed with $manager."
        if have loginctl; then loginctl enable-linger "$user" || say "lingering couldn't be turned on for $user."; fi
        ;;
    k3s)
        # Only the package manager's k3s: no installer script is fetched and run.
        install_packages k3s || fail "k3s isn't available from this guest's package manager ($manager)."
        enable_service k3s || fail "k3s couldn't be started."
        ;;
esac
say "$runtime is installed for $user."
exit 0
