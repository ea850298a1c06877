#!/usr/bin/env bash
# Takes the application's screenshots with corvane-screenshots (app/main)
# and compares two sets pixel by pixel with ImageMagick's compare.
#
#   scripts/app-screenshots.sh take <build tree> <folder>
#       builds corvane-screenshots in the tree and writes its pictures there;
#   scripts/app-screenshots.sh compare <folder A> <folder B> <diff folder>
#       prints the AE count (pixels that differ) of every picture A and B
#       share, writes a diff image of each pair that differs, and names the
#       pictures only one set has; exits 1 when any pair differs;
#   scripts/app-screenshots.sh both <build tree A> <build tree B> <folder>
#       takes <folder>/a from A and <folder>/b from B and compares them into
#       <folder>/diff. Two runs of one build give AE 0 throughout: give the
#       same tree twice to check that.
#
# A build tree is one configured with the tests (build/test, as
# scripts/test.sh makes it). Builds and runs stay off the cores kept for CI.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

take() {
  local build=$1 folder=$2
  [ -f "$build/build.ninja" ] || { echo "$build isn't a configured build tree; configure it as scripts/test.sh does." >&2; exit 2; }
  taskset -c 2-14 cmake --build "$build" -j 5 --target corvane-screenshots
  local program
  program=$(find "$build" -name corvane-screenshots -type f -perm -u+x | head -1)
  [ -n "$program" ] || { echo "corvane-screenshots wasn't built in $build." >&2; exit 1; }
  rm -rf "$folder"
  mkdir -p "$folder"
  # The sanitizer's leak report at exit is not what this run checks. The
  # program's own notes (an alert that came up, a view that didn't) start
  # with its name.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} taskset -c 2-14 "$program" "$folder" > "$folder/run.log" 2>&1 ||
    { tail -20 "$folder/run.log" >&2; exit 1; }
  grep '^corvane-screenshots:' "$folder/run.log" || true
  tail -1 "$folder/run.log"
}

compare_sets() {
  local a=$1 b=$2 diffs=$3 differ=0 same=0 count
  rm -rf "$diffs"
  mkdir -p "$diffs"
  for file in "$a"/*.png; do
    local name
    name=$(basename "$file" .png)
    if [ ! -f "$b/$name.png" ]; then
      echo "$name: only in $a"
      differ=$((differ + 1))
      continue
    fi
    local size_a size_b
    size_a=$(identify -format '%wx%h' "$file")
    size_b=$(identify -format '%wx%h' "$b/$name.png")
    if [ "$size_a" != "$size_b" ]; then
      echo "$name: size $size_a against $size_b"
      differ=$((differ + 1))
      continue
    fi
    # compare writes the count on its standard error and exits 1 when the
    # pictures differ.
    count=$(compare -metric AE "$file" "$b/$name.png" "$diffs/$name.png" 2>&1 || true)
    echo "$name: AE $count"
    if [ "$count" = "0" ]; then
      same=$((same + 1))
      rm -f "$diffs/$name.png"
    else
      differ=$((differ + 1))
    fi
  done
  for file in "$b"/*.png; do
    [ -f "$a/$(basename "$file")" ] || { echo "$(basename "$file" .png): only in $b"; differ=$((differ + 1)); }
  done
  echo "$same pairs identical, $differ differing or unpaired"
  [ "$differ" -eq 0 ]
}

case "${1:-}" in
  take) [ $# -eq 3 ] || usage; take "$2" "$3" ;;
  compare) [ $# -eq 4 ] || usage; compare_sets "$2" "$3" "$4" ;;
  both)
    [ $# -eq 4 ] || usage
    take "$2" "$4/a"
    take "$3" "$4/b"
    compare_sets "$4/a" "$4/b" "$4/diff"
    ;;
  *) usage ;;
esac
