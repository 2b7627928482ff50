#!/bin/bash
# Times "createImage" against its baseline, the image tool piped into cat, on the same tree.
#
#   [COLD=1] [PER_SECTOR=1] bench/create_image_bench.sh [BUILD_DIR] [RUNS] [MB]
#
# Makes a directory of random files (MB megabytes, default 700: large, middle and small
# files in three subdirectories) in a temporary directory, then runs, RUNS times each
# (default 5, at least 3), interleaved, one pair after the other:
#   - the baseline: genisoimage with the job's own arguments for that directory (taken
#     from image_stream_driver --print-args) into a pipe that cat empties into /dev/null;
#   - ours: BUILD_DIR/bench/image_stream_driver on the directory: ImageStream streams the
#     same image as 701 lines and sectors through the connection's send path into a
#     TCP connection over the loopback; a thread reads and drops them.
# Then, for reference only, genisoimage writing to /dev/null (no pipe at all) and, with
# PER_SECTOR=1, the driver sending one sector per write.
# Prints every time, the medians, the throughputs, the ratio of ours to the baseline
# (goal: at most 1.1) and the machine's load before and after.
set -euo pipefail

build=${1:-build}
runs=${2:-5}
((runs >= 3)) || { echo "create_image_bench: at least 3 runs" >&2; exit 2; }
megabytes=${3:-700}
driver=$build/bench/image_stream_driver
tool=/usr/bin/genisoimage
if [[ ! -x $driver ]]; then
  echo "create_image_bench: $driver not found (build the image_stream_driver target)" >&2
  exit 2
fi
[[ -x $tool ]] || { echo "create_image_bench: $tool is missing" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/create_image_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
data=$tmp/data
mkdir -p "$data/large" "$data/middle" "$data/small"

# Roughly 70 % of the bytes in 8 MiB files, 28 % in 1 MiB files, the rest in ~20 KiB
# files: a disc of media files, documents and sources.
total=$((megabytes * 1024 * 1024))
echo "making ${megabytes} MB of random files ..."
large=$((total * 70 / 100 / (8 * 1024 * 1024)))
middle=$((total * 28 / 100 / (1024 * 1024)))
small=$(((total - large * 8 * 1024 * 1024 - middle * 1024 * 1024) / (20 * 1024)))
for ((i = 0; i < large; i++)); do head -c $((8 * 1024 * 1024)) /dev/urandom >"$data/large/f$i.bin"; done
for ((i = 0; i < middle; i++)); do head -c $((1024 * 1024)) /dev/urandom >"$data/middle/f$i.dat"; done
for ((i = 0; i < small; i++)); do
  head -c $((16 * 1024 + (i * 977) % 8192)) /dev/urandom >"$data/small/f$i.txt"
done
echo "$large large, $middle middle, $small small files: $(du -sm "$data" | cut -f1) MB"

mapfile -t args < <("$driver" --print-args "$data")

# With COLD=1 (root only) every run starts with an empty page cache, as a session that was
# uploaded a while ago and has left the cache: both sides then read the files from disk.
cold=${COLD:-0}

# Wall-clock seconds of one run of the command given.
seconds() {
  local start end
  if [[ $cold == 1 ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tool_alone() { (cd "$data" && "$tool" "${args[@]}" >/dev/null 2>"$tmp/tool.err"); }
tool_pipe() { (cd "$data" && "$tool" "${args[@]}" 2>/dev/null | cat >/dev/null); }
stream() { "$driver" "$data" "$tool" 2>"$tmp/driver.err"; }
per_sector() { "$driver" --per-sector "$data" "$tool" 2>/dev/null; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
# One warm-up of each, so that the files and the programs are in the page cache; the
# warm-up also tells the image size.
tool_alone
stream
extents=$(sed -n 's/^\([0-9]*\) extents written.*/\1/p' "$tmp/tool.err")
image_mb=$(awk -v e="$extents" 'BEGIN { printf "%.1f", e * 2048 / 1048576 }')
echo "image: $extents sectors ($image_mb MiB); the stream carried $(tail -1 "$tmp/driver.err")"

: >"$tmp/tool.times"
: >"$tmp/pipe.times"
: >"$tmp/stream.times"
: >"$tmp/sector.times"
per=${PER_SECTOR:-0}
# The pair first, back to back, so that both see the same load; the order within the pair
# alternates.
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then
    seconds tool_pipe >>"$tmp/pipe.times"
    seconds stream >>"$tmp/stream.times"
  else
    seconds stream >>"$tmp/stream.times"
    seconds tool_pipe >>"$tmp/pipe.times"
  fi
  seconds tool_alone >>"$tmp/tool.times"
  if [[ $per == 1 ]]; then seconds per_sector >>"$tmp/sector.times"; fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# One result line: label, the times of its runs, their median and the throughput.
report() {
  local m
  m=$(median <"$tmp/$2.times")
  printf '%-36s %s-> median %s s (%s MiB/s)\n' "$1" "$(tr '\n' ' ' <"$tmp/$2.times")" "$m" \
    "$(awk -v mb="$image_mb" -v s="$m" 'BEGIN { printf "%.0f", mb / s }')"
}
report "baseline: genisoimage | cat:" pipe
report "ours: createImage over TCP:" stream
report "(genisoimage > /dev/null:)" tool
if [[ $per == 1 ]]; then report "(createImage, one write per sector:)" sector; fi
m_pipe=$(median <"$tmp/pipe.times")
m_stream=$(median <"$tmp/stream.times")
# The ratio of each pair too: the medians of the pairs' ratios show the spread of a shared
# machine better than one ratio of medians.
paste "$tmp/stream.times" "$tmp/pipe.times" | awk '{ printf "%.3f\n", $1 / $2 }' >"$tmp/ratios"
awk -v a="$m_stream" -v b="$m_pipe" \
  'BEGIN { printf "ratio (createImage time / genisoimage | cat time): %.3f (goal <= 1.1)\n", a / b }'
echo "ratios of the pairs: $(tr '\n' ' ' <"$tmp/ratios")-> median $(median <"$tmp/ratios")"
