#!/bin/bash
# Times the verifier against cmp on the same ~700 MB data disc.
#
#   bench/verify_bench.sh [BUILD_DIR] [RUNS] [MB] [LAYOUT]
#
# Makes a directory of random files (MB megabytes, default 700) and its image with
# genisoimage -R -J. LAYOUT "mixed" (the default) gives large, middle and small files in
# three subdirectories, like a disc of media files, documents and sources; "small" gives
# 16 KiB files only, the worst case, where opening the files costs most. It inserts the image
# into a virtual drive, warms the page cache, then runs, RUNS times each (default 5),
# alternating:
#   - cmp of the image with a copy of it: the reference, two sequential reads and a
#     comparison (cmp given one file twice sees that it is the same file and reads
#     nothing);
#   - DIDazozod on the directory and the virtual drive's disc: what a verification after
#     a data write does (the tree, then every file against its data on the disc);
#   - DIDazozod on the image and the virtual drive's disc: the verification after writing
#     an image;
#   - DIDazozod on the directory and a second session of a multisession disc image (the
#     same files, read through the session's stand-in).
# Prints the medians, the throughputs and each verifier run's speed relative to cmp
# (goal: at least 0.8).
set -euo pipefail

build=${1:-build}
runs=${2:-5}
megabytes=${3:-700}
layout=${4:-mixed}
verifier=$build/tools/verify/DIDazozod
vdrive=$build/tools/vdrive/vdrive
for tool in "$verifier" "$vdrive"; do
  if [[ ! -x $tool ]]; then
    echo "verify_bench: $tool not found (build the DIDazozod and vdrive targets)" >&2
    exit 2
  fi
done
command -v genisoimage >/dev/null || { echo "verify_bench: genisoimage is missing" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/verify_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
data=$tmp/data
mkdir -p "$data/large" "$data/middle" "$data/small"

total=$((megabytes * 1024 * 1024))
echo "making ${megabytes} MB of random files ($layout) ..."
if [[ $layout == small ]]; then
  head -c "$total" /dev/urandom | split -b 16k -a 5 - "$data/small/f"
else
  # Roughly 70 % of the bytes in 8 MiB files, 28 % in 1 MiB files, the rest in ~20 KiB
  # files.
  large=$((total * 70 / 100 / (8 * 1024 * 1024)))
  middle=$((total * 28 / 100 / (1024 * 1024)))
  small=$(((total - large * 8 * 1024 * 1024 - middle * 1024 * 1024) / (20 * 1024)))
  for ((i = 0; i < large; i++)); do head -c $((8 * 1024 * 1024)) /dev/urandom >"$data/large/f$i.bin"; done
  for ((i = 0; i < middle; i++)); do head -c $((1024 * 1024)) /dev/urandom >"$data/middle/f$i.dat"; done
  for ((i = 0; i < small; i++)); do
    head -c $((16 * 1024 + (i * 977) % 8192)) /dev/urandom >"$data/small/f$i.txt"
  done
fi
echo "$(find "$data" -type f | wc -l) files: $(du -sm "$data" | cut -f1) MB"

image=$tmp/disc.iso
genisoimage -quiet -R -J -o "$image" "$data"
cp "$image" "$tmp/copy.iso"
image_mb=$(awk -v b="$(stat -c %s "$image")" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "image: $image_mb MiB"

export VDRIVE_DIR=$tmp/drives
mkdir -p "$VDRIVE_DIR"
"$vdrive" add --writes CD-R,DVD-R >/dev/null
"$vdrive" insert 0 DVD-R --image "$image"

# The same files as the second session of a disc whose first session holds a small file.
mkdir -p "$tmp/first"
echo first >"$tmp/first/first.txt"
genisoimage -quiet -R -J -o "$tmp/first.iso" "$tmp/first"
next=$(($(stat -c %s "$tmp/first.iso") / 2048 + 11400))
genisoimage -quiet -R -J -C "0,$next" -M "$tmp/first.iso" -o "$tmp/second.iso" "$data" 2>/dev/null
multi=$tmp/multi.img
cp "$tmp/first.iso" "$multi"
truncate -s $((next * 2048)) "$multi"
cat "$tmp/second.iso" >>"$multi"
rm "$tmp/second.iso"

# Wall-clock seconds of one run of the command given.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

reference() { cmp "$image" "$tmp/copy.iso"; }
directory() { "$verifier" "$data" /dev/scd0 >"$tmp/dir.out"; }
image_run() { "$verifier" "$image" /dev/scd0 >"$tmp/image.out"; }
# The first session's file is carried into the second one and so belongs there.
multisession() { "$verifier" "$data" "$multi" >"$tmp/multi.out"; }

# Warm-up: everything into the page cache once, and the outcome of each checked.
cat "$image" "$tmp/copy.iso" "$multi" >/dev/null
reference
directory || { cat "$tmp/dir.out"; exit 1; }
image_run || { cat "$tmp/image.out"; exit 1; }
multisession || { cat "$tmp/multi.out"; exit 1; }

for name in reference directory image_run multisession; do : >"$tmp/$name.times"; done
for ((i = 1; i <= runs; i++)); do
  for name in reference directory image_run multisession; do
    seconds "$name" >>"$tmp/$name.times"
  done
done

ref=$(median <"$tmp/reference.times")
printf '%-42s %8s %10s %8s\n' "run (median of $runs)" seconds "MiB/s" "vs cmp"
for name in reference directory image_run multisession; do
  t=$(median <"$tmp/$name.times")
  case $name in
    reference) label="cmp image copy" ;;
    directory) label="DIDazozod directory /dev/scd0" ;;
    image_run) label="DIDazozod image /dev/scd0" ;;
    multisession) label="DIDazozod directory multisession.img" ;;
  esac
  awk -v l="$label" -v t="$t" -v r="$ref" -v mb="$image_mb" \
    'BEGIN { printf "%-42s %8.3f %10.0f %8.2f\n", l, t, mb / t, r / t }'
done
echo "goal: every DIDazozod run at least 0.80 times as fast as cmp"
