#!/bin/bash
# Times a status page of the daemon under concurrent clients, side by side with nginx
# serving a static copy of the same page on the same machine in the same run.
#
#   bench/status_bench.sh [BUILD_DIR] [PATH] [SECONDS] [CLIENTS] [ROUNDS]
#
# PATH is the page asked for (default /status.json; /status.html once the web pages
# serve it). The daemon runs in simulation mode in a private root with two virtual
# writers; wrk (4 threads, CLIENTS connections, default 50) asks for the page for SECONDS
# (default 10) after a short warm-up, from the daemon and from nginx, which serves the
# body the daemon gave, with keep-alive off, since the daemon answers HTTP/1.0 and closes
# every connection. The two take turns, ROUNDS times each (default 3, at least 3), so
# that a change in the machine's load meets both alike. Prints every round, then the
# medians of pages per second and of the 99th-percentile latency of both and their
# ratios, with the load average at the start and at the end. Each round also shows the
# processor time that the server used per page during the timed run (the daemon's
# process, nginx's master and workers), which tells where a latency figure comes from
# more steadily than the latency itself on a busy machine. DIDUVUVIR_DAEMON_BIN runs
# another daemon binary in the same root (for figures before a change).
# DIDUVUVIR_BASELINE_BIN runs a second daemon binary (the one before a change) in a root
# of its own beside the first, and every round then asks it too, between the two others,
# so that a change is judged by pairs measured under the same load: the medians of the
# per-round ratios of both daemons follow. wrk and nginx are installed here when missing
# (as root).
#
# The daemon's default limits hold 74 connections at once, at most 42 from one address,
# counted until a connection's descriptor is closed. wrk's clients all come from
# 127.0.0.1 and reconnect at once, so with the defaults a part of every round is the
# daemon refusing the surplus (wrk's read errors), not serving pages. A deployment that
# serves a busy status page raises maxOpenConnections for it; the bench does the same,
# with DIDUVUVIR_BENCH_MAX_OPEN (default 4 x CLIENTS; "default" keeps the daemon's own
# limit) and says so in its output.
set -euo pipefail

build=${1:-build}
path=${2:-/status.json}
seconds=${3:-10}
clients=${4:-50}
rounds=${5:-3}
((rounds >= 3)) || rounds=3
repo=$(cd "$(dirname "$0")/.." && pwd)
[[ $build = /* ]] || build=$repo/$build
[[ -x $build/DIDuvuvir ]] || { echo "status_bench: $build/DIDuvuvir not found (build first)" >&2; exit 2; }

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "status_bench: missing ${missing[*]} (run as root to install them)" >&2
    exit 2
  fi
  echo "status_bench: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/status_bench.XXXXXX")
chmod 755 "$tmp"
daemon_pid=
nginx_pid=
base_pid=
cleanup() {
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [[ -n $base_pid ]] && kill "$base_pid" 2>/dev/null && wait "$base_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port nobody listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# ---- The daemon in a private root, as the demo sets it up ----
cmake --install "$build" --prefix "$tmp/usr" >/dev/null
mkdir -p "$tmp"/{etc,log,spool,projects,export,tools,vdrive}
ln -s "$tmp/usr/bin/mkisofs-dummy" "$tmp/tools/mkisofs"
ln -s /usr/bin/readom "$tmp/tools/readcd"
ln -s /usr/bin/wodim "$tmp/tools/cdrecord"
ln -s /usr/bin/cdrdao "$tmp/tools/cdrdao"
ln -s vdrive "$tmp/usr/bin/dvd+rw-mediainfo"
export BINDIR=$tmp/usr/bin TOOLSDIR=$tmp/tools LOGDIR=$tmp/log SPOOLDIR=$tmp/spool
# The web directory as installed: /status.html is assembled from its templates.
export HTTPDIR=$tmp/usr/share/DIDuvuvir/http PROJECTSDIR=$tmp/projects EXPORTDIR=$tmp/export
export VDRIVE_DIR=$tmp/vdrive DIDuvuvirConfig=$tmp/etc/config pidFile=$tmp/DIDuvuvir.pid
"$BINDIR/vdrive" add >/dev/null
"$BINDIR/vdrive" add >/dev/null
port=$(free_port)
max_open=${DIDUVUVIR_BENCH_MAX_OPEN:-$((4 * clients))}
cat >"$tmp/etc/config" <<EOF
simulation = on
verify = off
portNo = $port
logLevel = 1
EOF
[[ $max_open = default ]] || echo "maxOpenConnections = $max_open" >>"$tmp/etc/config"
printf 'user = %s\ngroup = %s\n' "$(id -un)" "$(id -gn)" >"$tmp/etc/config-root"
: >"$tmp/etc/accounts"
daemon_bin=${DIDUVUVIR_DAEMON_BIN:-$tmp/usr/sbin/DIDuvuvir}
"$daemon_bin" --fg --stdout >"$tmp/daemon.out" 2>&1 &
daemon_pid=$!
for ((i = 0; i < 200; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

# ---- The baseline daemon, when asked for, in a root of its own ----
base_port=
if [[ -n ${DIDUVUVIR_BASELINE_BIN:-} ]]; then
  base=$tmp/base
  mkdir -p "$base"/{etc,log,spool,projects,export,vdrive}
  base_port=$(free_port)
  sed "s/^portNo = .*/portNo = $base_port/" "$tmp/etc/config" >"$base/etc/config"
  cp "$tmp/etc/config-root" "$tmp/etc/accounts" "$base/etc/"
  (
    export LOGDIR=$base/log SPOOLDIR=$base/spool PROJECTSDIR=$base/projects
    export EXPORTDIR=$base/export VDRIVE_DIR=$base/vdrive
    export DIDuvuvirConfig=$base/etc/config pidFile=$base/DIDuvuvir.pid
    "$BINDIR/vdrive" add >/dev/null
    "$BINDIR/vdrive" add >/dev/null
    exec "$DIDUVUVIR_BASELINE_BIN" --fg --stdout >"$base/daemon.out" 2>&1
  ) &
  base_pid=$!
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$base_port") 2>/dev/null && break
    sleep 0.05
  done
fi

# The page as the daemon serves it: its status line and its body.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  cat <&3
  exec 3<&-
}
fetch "$port" "$path" >"$tmp/response"
status_line=$(head -n 1 "$tmp/response" | tr -d '\r')
if [[ $status_line != *" 200 "* ]]; then
  echo "status_bench: $path gave \"$status_line\"; nothing to time" >&2
  exit 1
fi
mkdir -p "$tmp/www"
page=$(basename "$path")
sed '1,/^\r$/d' "$tmp/response" >"$tmp/www/$page"
echo "page $path: $(wc -c <"$tmp/www/$page") bytes; $clients clients, ${seconds} s each"
if [[ $max_open = default ]]; then
  echo "daemon limits: the defaults (refusals beyond them count as wrk errors)"
else
  echo "daemon limits: maxOpenConnections = $max_open for this run (not the default 10)"
fi

# ---- nginx with the static copy ----
nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; text/html html; }
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
"$nginx_bin" -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
for ((i = 0; i < 200; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.05
done

# The processor time (user and system, in clock ticks) that the processes $@ have used
# so far, all their threads together, those ended included.
cpu_ticks() {
  local ticks=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    ticks=$((ticks + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$ticks"
}
clock_ticks=$(getconf CLK_TCK)

# Runs wrk against $1 and prints "pages/s p99-in-ms CPU-us-per-page", the processor time
# being that of the processes $2 (a list) used during the timed run, per page served.
measure() {
  local pids=$2
  wrk -t4 -c"$clients" -d2s "$1" >/dev/null 2>&1 || true
  local before after
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  wrk -t4 -c"$clients" -d"${seconds}s" --latency "$1" >"$tmp/wrk.out" 2>&1
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  local rate p99 errors cpu
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" { v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v) }
      else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
      printf "%.2f", v }' "$tmp/wrk.out")
  errors=$(awk '/Socket errors|Non-2xx/ { print }' "$tmp/wrk.out" | tr '\n' ' ')
  [[ -n $errors ]] && echo "  ($1: $errors)" >&2
  cpu=$(awk -v b="$before" -v a="$after" -v hz="$clock_ticks" '/ requests in / { n = $1 }
      END { printf "%.1f", (n > 0 ? (a - b) * 1e6 / hz / n : 0) }' "$tmp/wrk.out")
  echo "$rate $p99 $cpu"
}

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 }
  END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ -n ${DIDUVUVIR_DAEMON_BIN:-} ]] && echo "daemon: $daemon_bin"
[[ -n $base_port ]] && echo "baseline: $DIDUVUVIR_BASELINE_BIN"
d_rates= d_p99s= n_rates= n_p99s= b_rates= b_p99s= rate_ratios= p99_ratios=
d_cpus= b_cpus= n_cpus=
printf '%-6s %-10s %12s %12s %14s\n' round "" "pages/s" "p99 ms" "CPU us/page"
for ((round = 1; round <= rounds; round++)); do
  read -r rate p99 cpu < <(measure "http://127.0.0.1:$port$path" "$daemon_pid")
  printf '%-6s %-10s %12.0f %12.2f %14.1f\n' "$round" DIDuvuvir "$rate" "$p99" "$cpu"
  d_rates+=" $rate" d_p99s+=" $p99" d_cpus+=" $cpu"
  if [[ -n $base_port ]]; then
    d_rate=$rate d_p99=$p99
    read -r rate p99 cpu < <(measure "http://127.0.0.1:$base_port$path" "$base_pid")
    printf '%-6s %-10s %12.0f %12.2f %14.1f\n' "$round" baseline "$rate" "$p99" "$cpu"
    b_rates+=" $rate" b_p99s+=" $p99" b_cpus+=" $cpu"
    rate_ratios+=" $(awk -v a="$d_rate" -v b="$rate" 'BEGIN { printf "%.3f", a / b }')"
    p99_ratios+=" $(awk -v a="$d_p99" -v b="$p99" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
  fi
  read -r rate p99 cpu < <(measure "http://127.0.0.1:$nginx_port/$page" \
    "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')")
  printf '%-6s %-10s %12.0f %12.2f %14.1f\n' "$round" nginx "$rate" "$p99" "$cpu"
  n_rates+=" $rate" n_p99s+=" $p99" n_cpus+=" $cpu"
done
d_rate=$(median <<<"$d_rates") d_p99=$(median <<<"$d_p99s")
n_rate=$(median <<<"$n_rates") n_p99=$(median <<<"$n_p99s")
echo "medians of $rounds rounds:"
printf '%-10s %12.0f %12.2f %14.1f\n' "DIDuvuvir" "$d_rate" "$d_p99" "$(median <<<"$d_cpus")"
[[ -n $base_port ]] && printf '%-10s %12.0f %12.2f %14.1f\n' "baseline" \
  "$(median <<<"$b_rates")" "$(median <<<"$b_p99s")" "$(median <<<"$b_cpus")"
printf '%-10s %12.0f %12.2f %14.1f\n' "nginx" "$n_rate" "$n_p99" "$(median <<<"$n_cpus")"
awk -v dr="$d_rate" -v nr="$n_rate" -v dp="$d_p99" -v np="$n_p99" 'BEGIN {
  printf "ratio: DIDuvuvir has %.2f x the pages/s of nginx and %.2f x its p99 latency\n",
    dr / nr, (np > 0 ? dp / np : 0)
}'
if [[ -n $base_port ]]; then
  echo "against the baseline, round by round: pages/s x$rate_ratios; p99 x$p99_ratios"
  echo "medians of those: pages/s $(median <<<"$rate_ratios") x, p99 $(median <<<"$p99_ratios") x"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
