#!/bin/bash
# Feeds a virtual CD writer on the fly, as the server does: genisoimage makes the image of
# a ~300 MB directory and pipes it straight into cdrecord-dummy, whose 4 MiB FIFO shows in
# every progress line how well the image maker keeps up.
#
#   bench/fifo_bench.sh [BUILD_DIR] [SIZE_MB]
#
# First in real time: speed=52 with VDRIVE_SPEED=1, 52 x 150 KiB/s = 7.6 MiB/s, as a real
# 52x writer would take it. Then faster and faster virtual drives (VDRIVE_SPEED 2, 4, 8, ...,
# so 104x, 208x, 416x, ...), and a bisection between the last speed that held and the first
# that did not, for the fastest speed this machine feeds with the FIFO never below 90 %;
# each of those speeds has to hold twice. The write is a dummy one (nothing is kept) with
# BURN-Free on, so that a starved drive waits and the run still shows how low the FIFO went.
# The lowest figure is taken from the progress lines written before the input ended (the
# FIFO and the drive's buffer, 6 MiB, empty at the end of every track), and printed beside
# the tool's own "min fill".
set -euo pipefail

build=${1:-build}
size_mb=${2:-300}
tools=$build/tools/vdrive
for tool in vdrive cdrecord-dummy; do
  if [[ ! -x $tools/$tool ]]; then
    echo "fifo_bench: $tools/$tool not found (build the vdrive target)" >&2
    exit 2
  fi
done
command -v genisoimage >/dev/null || { echo "fifo_bench: genisoimage is missing" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fifo_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A tree like a user's backup: a few big files and many small ones, none of them
# compressible, about size_mb MB in all.
echo "making a ${size_mb} MB directory ..."
mkdir -p "$tmp/tree/big" "$tmp/tree/small"
small_mb=$((size_mb / 6))
big_files=$(((size_mb - small_mb) / 10))
for ((i = 1; i <= big_files; i++)); do
  head -c 10M /dev/urandom >"$tmp/tree/big/file$i.bin"
done
head -c "${small_mb}M" /dev/urandom | split -b 16k -a 4 - "$tmp/tree/small/part"
mkisofs_args=(-quiet -r -J -V FIFOBENCH "$tmp/tree")
sectors=$(genisoimage -print-size "${mkisofs_args[@]}" 2>/dev/null)
total_mb=$((sectors * 2048 / 1048576))
# Warm the page cache, so that every run reads the tree from memory alike.
genisoimage "${mkisofs_args[@]}" >/dev/null

export VDRIVE_DIR=$tmp/drives
mkdir -p "$VDRIVE_DIR"
"$tools/vdrive" add --speed 52 >/dev/null

# One write at virtual speed 52 x $1; leaves the progress in $tmp/out.
burn() {
  genisoimage "${mkisofs_args[@]}" |
    VDRIVE_SPEED=$1 "$tools/cdrecord-dummy" dev=0,0,0 -v -dummy speed=52 gracetime=0 \
      driveropts=burnfree "tsize=${sectors}s" - >"$tmp/out" 2>&1
}

# The lowest FIFO figure of the progress lines before the input ended.
lowest_fifo() {
  tr '\r' '\n' <"$tmp/out" | awk -v last=$((total_mb - 7)) '
    match($0, /^Track [0-9]+: +[0-9]+ of +[0-9]+ MB written \(fifo +[0-9]+%/) {
      split(substr($0, 1, RLENGTH), f, /[ :%(]+/)
      # f: Track, NN, written MB, of, total, MB, written, fifo, figure
      if (f[3] > 0 && f[3] <= last && (min == "" || f[9] < min)) min = f[9]
    }
    END { print (min == "" ? "none" : min) }'
}
tool_min() { sed -n 's/.*min fill was \([0-9]*\)%.*/\1/p' "$tmp/out"; }
burnfree_uses() { sed -n 's/^BURN-Free was \([0-9]*\) times used.*/\1/p' "$tmp/out"; }
write_time() { sed -n 's/^Writing  time: *\([0-9.]*\)s.*/\1/p' "$tmp/out"; }
# Mebibytes a second at virtual speed 52 x $1.
rate() { awk -v x="$1" 'BEGIN { printf "%.1f", 52 * x * 153600 / 1048576 }'; }

echo "image: $sectors sectors ($total_mb MB), made on the fly by genisoimage"
burn 1
uses=$(burnfree_uses)
echo "real time, 52x ($(rate 1) MiB/s): lowest FIFO fill $(lowest_fifo) % (tool's min fill" \
  "$(tool_min) %), BURN-Free used ${uses:-0} times, writing time $(write_time) s"

# Whether virtual speed 52 x $1 holds the FIFO at 90 % or more, twice in a row.
holds() {
  local low
  for _ in 1 2; do
    burn "$1"
    low=$(lowest_fifo)
    echo "  52x * $1 = $((52 * $1))x ($(rate "$1") MiB/s): lowest FIFO fill $low %" \
      "(tool's $(tool_min) %), writing time $(write_time) s" >&2
    [[ $low != none && $low -ge 90 ]] || return 1
  done
}

echo "searching the fastest speed with the FIFO never below 90 % ..."
good=1
bad=0
factor=2
while ((factor <= 4096)); do
  if holds "$factor"; then
    good=$factor
    factor=$((factor * 2))
  else
    bad=$factor
    break
  fi
done
if ((bad > 0)); then
  while ((bad - good > good / 8 && bad - good > 1)); do
    mid=$(((good + bad) / 2))
    if holds "$mid"; then good=$mid; else bad=$mid; fi
  done
fi
echo "fastest sustained: $((52 * good))x ($(rate "$good") MiB/s, VDRIVE_SPEED=$good)" \
  "with the FIFO never below 90 %$( ((bad > 0)) && echo "; $((52 * bad))x was not")"
