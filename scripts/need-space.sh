#!/usr/bin/env bash
# need-space.sh FOLDER GIB: stops with a clear message when the file system
# that will hold FOLDER has less room than a build there needs. A full disk
# otherwise shows up much later as a linker or compiler crash that names no
# cause. What the folder already holds counts towards the need, so an
# incremental build asks for little.
set -euo pipefail
folder=$1
need_gib=$2
probe=$folder
while [ ! -e "$probe" ]; do probe=$(dirname "$probe"); done
have_kib=$(df -Pk "$probe" | awk 'NR == 2 { print $4 }')
held_kib=0
if [ -d "$folder" ]; then held_kib=$(du -sk "$folder" | cut -f1); fi
need_kib=$((need_gib * 1024 * 1024 - held_kib))
if ((need_kib > have_kib)); then
  printf 'Only %d MiB are free on the disk that holds %s, and the build there needs about %d MiB more: free some space, then run this again.\n' \
    $((have_kib / 1024)) "$folder" $((need_kib / 1024)) >&2
  exit 1
fi
