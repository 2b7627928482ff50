#!/bin/bash
# Times the MP3 converter against mpg123 alone on the same 10-minute MP3.
#
#   bench/audio_bench.sh [BUILD_DIR] [RUNS]
#
# Makes a 10-minute 44100 Hz stereo MP3 (pink noise and a tone, 192 kbit/s, made with
# sox and lame in a temporary directory), then runs, RUNS times each (default 5),
# alternating: "mpg123 -q -s FILE > /dev/null" and BUILD_DIR/bench/audio_convert FILE,
# which feeds the file through MP3ToWAV in 1 MiB pieces as an upload does and writes
# the track to /dev/null. Prints the median times and their ratio (goal: at most 1.3).
set -euo pipefail

build=${1:-build}
runs=${2:-5}
convert=$build/bench/audio_convert
if [[ ! -x $convert ]]; then
  echo "audio_bench: $convert not found (build the audio_convert target)" >&2
  exit 2
fi
for tool in sox lame mpg123; do
  command -v "$tool" >/dev/null || { echo "audio_bench: $tool is missing" >&2; exit 2; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/audio_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "making a 10-minute MP3 ..."
sox -n -r 44100 -c 2 -b 16 "$tmp/source.wav" synth 600 pinknoise synth sine mix 440 vol 0.5
lame --quiet -b 192 "$tmp/source.wav" "$tmp/source.mp3"
rm -f "$tmp/source.wav"
mp3=$tmp/source.mp3

# Wall-clock seconds of one run of the command given.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

decoder_only() { mpg123 -q -s "$mp3" >/dev/null; }
converter() { "$convert" "$mp3" /dev/null 2>/dev/null; }

# One warm-up of each, so that the file and the programs are in the page cache.
decoder_only
converter

: >"$tmp/mpg123.times"
: >"$tmp/convert.times"
for ((i = 1; i <= runs; i++)); do
  seconds decoder_only >>"$tmp/mpg123.times"
  seconds converter >>"$tmp/convert.times"
done

m_decoder=$(median <"$tmp/mpg123.times")
m_convert=$(median <"$tmp/convert.times")
echo "mpg123 alone:        $(tr '\n' ' ' <"$tmp/mpg123.times")-> median ${m_decoder} s"
echo "MP3ToWAV conversion: $(tr '\n' ' ' <"$tmp/convert.times")-> median ${m_convert} s"
awk -v a="$m_convert" -v b="$m_decoder" 'BEGIN { printf "ratio (conversion / mpg123 alone): %.3f (goal <= 1.3)\n", a / b }'
