#!/usr/bin/env bash
# The Debian package, built and taken apart as a system would receive it: a tree of its
# own configured for the prefix /usr (the FHS layout) and built without tests, CPack's
# DEB generator, then dpkg-deb for the control fields, the conffiles, the maintainer
# scripts and the file list with its owners and modes; systemd-analyze verifies the unit
# where it is installed; finally the daemon unpacked from the package runs from that
# tree with the shipped configuration, switched to simulation, and must greet a command
# client and serve its status page without a configuration problem.
#
#   package_test.sh SOURCE_DIR WORK_DIR [CMAKE_ARGUMENTS...]
#
# Nothing is installed on this machine: the package is only unpacked into WORK_DIR, and
# no unit is enabled or started. Exit status 77 (skipped) when the machine lacks cpack,
# dpkg-deb or dpkg-shlibdeps, or, after the checks of the package itself, when the
# daemon cannot be run as this user (see below).
set -euo pipefail

src=$1
work=$2
shift 2

# dpkg-shlibdeps (dpkg-dev) gives CPack the package's library dependencies.
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- build the package ----
tree=$work/tree
mkdir -p "$tree"
cmake -S "$src" -B "$tree" -DCMAKE_INSTALL_PREFIX=/usr -DDIDUVUVIR_TESTS=OFF \
  -DDIDUVUVIR_BENCH=OFF "$@" >"$work/configure.log"
cmake --build "$tree" -j6 >"$work/build.log"
rm -f "$tree"/*.deb
(cd "$tree" && cpack -G DEB >"$work/cpack.log")
debs=("$tree"/diduvuvir_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "FAIL: cpack made no single package: ${debs[*]}"
  exit 1
}
deb=${debs[0]}
echo "package: $deb"

# ---- control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = diduvuvir ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# The tools the server cannot serve without, and libraries dpkg-shlibdeps found.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for package in genisoimage wodim growisofs dvd+rw-tools sox libc6 libpam0g; do
  grep -qxF "$package" <<<"$depends_names" || fail "Depends lacks $package: $depends"
done
grep -q '^libiso9660' <<<"$depends_names" || fail "Depends lacks libiso9660: $depends"

# ---- conffiles and maintainer scripts ----
control=$work/control
rm -rf "$control"
dpkg-deb -e "$deb" "$control"
expected_conffiles="/etc/DIDuvuvir/config
/etc/DIDuvuvir/config-root
/etc/DIDuvuvir/greeting
/etc/DIDuvuvir/mime.types
/etc/DIDuvuvir/waitForCD
/etc/logrotate.d/DIDuvuvir"
[ "$(sort "$control/conffiles")" = "$expected_conffiles" ] ||
  fail "conffiles are: $(tr '\n' ' ' <"$control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "$script is missing or not executable"
  sh -n "$control/$script" || fail "$script does not parse"
  head -1 "$control/$script" | grep -qx '#!/bin/sh' || fail "$script is no /bin/sh script"
  # Unknown actions are refused before anything is touched (no systemctl, no files).
  if [ "$script" != prerm ] && PATH=/nonexistent "$control/$script" bogus-action 2>/dev/null; then
    fail "$script accepts the action bogus-action"
  fi
done
grep -q '^interest-noawait /usr/bin/wodim$' "$control/triggers" ||
  fail "no trigger on the system's cdrecord, whose copy the postinst refreshes"

# ---- the files: paths, owners and modes as dpkg will install them ----
listing=$work/listing
dpkg-deb -c "$deb" >"$listing"
# mode owner/group path [-> target], in dpkg-deb's listing form.
entry() { awk -v p="./${1#/}" '$6 == p { print $1, $2, $6, $7, $8 }' "$listing"; }
expect() {
  local path=$1 mode=$2 target=${3:-}
  local line
  line=$(entry "$path")
  if [ -z "$line" ]; then
    fail "$path is not in the package"
    return
  fi
  read -r got_mode got_owner _ arrow got_target <<<"$line"
  [ "$got_mode" = "$mode" ] || fail "$path has mode $got_mode, not $mode"
  [ "$got_owner" = root/root ] || fail "$path belongs to $got_owner"
  if [ -n "$target" ] && { [ "$arrow" != "->" ] || [ "$got_target" != "$target" ]; }; then
    fail "$path links to '$got_target', not $target"
  fi
}
while read -r path mode target; do
  expect "$path" "$mode" "$target"
done <<'EOF'
/usr/sbin/DIDuvuvir -rwxr-xr-x
/usr/sbin/ZLVpasswd lrwxrwxrwx DIDuvuvir
/usr/sbin/ZLVuseradd lrwxrwxrwx DIDuvuvir
/usr/bin/ZLVrootGate -rwsr-x---
/usr/bin/setScheduler -rwsr-x---
/usr/bin/DIDazozod -rwxr-xr-x
/usr/bin/DIDazozod-dummy lrwxrwxrwx DIDazozod
/usr/bin/DIDuvuvir-status -rwxr-xr-x
/usr/bin/vdrive -rwxr-xr-x
/usr/bin/cdrecord-dummy lrwxrwxrwx vdrive
/usr/bin/growisofs-dummy lrwxrwxrwx vdrive
/usr/bin/dvd+rw-format-dummy lrwxrwxrwx vdrive
/usr/bin/dvd+rw-mediainfo-dummy lrwxrwxrwx vdrive
/usr/bin/cdrdao-dummy lrwxrwxrwx vdrive
/usr/bin/mkisofs-dummy -rwxr-xr-x
/usr/lib/DIDuvuvir/setup-service -rwxr-xr-x
/etc/DIDuvuvir/ drwxr-xr-x
/etc/DIDuvuvir/config -rw-r--r--
/etc/DIDuvuvir/config-root -rw-r--r--
/etc/DIDuvuvir/greeting -rw-r--r--
/etc/DIDuvuvir/waitForCD -rw-r--r--
/etc/DIDuvuvir/mime.types -rw-r--r--
/etc/DIDuvuvir/default_files/ drwxr-xr-x
/etc/logrotate.d/DIDuvuvir -rw-r--r--
/usr/lib/systemd/system/DIDuvuvir.service -rw-r--r--
/usr/lib/sysusers.d/DIDuvuvir.conf -rw-r--r--
/usr/lib/tmpfiles.d/DIDuvuvir.conf -rw-r--r--
/usr/share/DIDuvuvir/http/status.html -rw-r--r--
/usr/share/DIDuvuvir/http/default.css -rw-r--r--
/usr/share/man/man8/DIDuvuvir.8.gz -rw-r--r--
/usr/share/man/man8/ZLVpasswd.8.gz -rw-r--r--
/usr/share/man/man8/ZLVuseradd.8.gz lrwxrwxrwx ZLVpasswd.8.gz
/usr/share/man/man1/zelvar.1.gz -rw-r--r--
/usr/share/man/man1/vdrive.1.gz -rw-r--r--
/usr/share/man/man1/DIDazozod.1.gz -rw-r--r--
/var/log/DIDuvuvir/ drwxr-xr-x
/var/spool/DIDuvuvir/ drwxr-xr-x
/var/lib/DIDuvuvir/bin/ drwxr-xr-x
/var/lib/DIDuvuvir/projects/ drwxr-xr-x
/var/lib/DIDuvuvir/export/ drwxr-xr-x
EOF
# Everything belongs to root: the run user does not exist before the postinst.
others=$(awk '$2 != "root/root"' "$listing")
[ -z "$others" ] || fail "entries not root's: $others"
# Only the daemon and its password tools are system programs; nothing outside the FHS
# places (no /usr/local, no /var/DIDuvuvir, no unit under /etc).
sbin=$(awk '$6 ~ "^./usr/sbin/." { sub("^./usr/sbin/", "", $6); print $6 }' "$listing" | sort | tr '\n' ' ')
[ "$sbin" = "DIDuvuvir ZLVpasswd ZLVuseradd " ] || fail "/usr/sbin holds: $sbin"
stray=$(awk '$6 ~ "^./(usr/local|var/DIDuvuvir|etc/systemd|usr/etc|usr/var)"' "$listing")
[ -z "$stray" ] || fail "files outside the layout: $stray"
# Set-user-id root is for the two helpers alone.
setuid=$(awk '$1 ~ /^-..s/ { print $6 }' "$listing" | sort | tr '\n' ' ')
[ "$setuid" = "./usr/bin/ZLVrootGate ./usr/bin/setScheduler " ] || fail "set-user-id: $setuid"

# ---- unpack ----
root=$work/root
rm -rf "$root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
# The compiled-in defaults are the layout's, so that the server finds everything with no
# environment at all.
for default in /usr/share/DIDuvuvir/http /var/lib/DIDuvuvir/bin /var/lib/DIDuvuvir/projects \
  /var/log/DIDuvuvir /var/spool/DIDuvuvir /etc/DIDuvuvir; do
  grep -aq "$default" "$root/usr/sbin/DIDuvuvir" || fail "the daemon does not default to $default"
done
# The unit starts what the package ships, and the helpers are where the server looks.
unit=$root/usr/lib/systemd/system/DIDuvuvir.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -x "$root$exec_start" ] || fail "ExecStart names $exec_start, which the package lacks"
grep -qx 'ExecStart=/usr/sbin/DIDuvuvir --fg' "$unit" || fail "ExecStart is not the daemon with --fg"
# A set-user-id helper gains nothing under NoNewPrivileges; the unit must not imply it.
for setting in NoNewPrivileges=yes PrivateDevices= SystemCallFilter= RestrictRealtime= \
  RestrictSUIDSGID= LockPersonality= MemoryDenyWriteExecute= ProtectKernelTunables= \
  RestrictNamespaces= RestrictAddressFamilies= ProtectClock= ProtectHostname= DynamicUser=; do
  ! grep -q "^$setting" "$unit" || fail "the unit sets $setting, which disables the helpers"
done

# ---- the unit ----
if command -v systemd-analyze >/dev/null; then
  # The package is not installed here, so the unit's /usr/sbin/DIDuvuvir does not exist
  # on this machine and its manual page is not in the system's manual: a copy of the unit
  # that starts the unpacked daemon is verified instead, without the manual check (the
  # page itself is checked below).
  verify_dir=$work/unit
  rm -rf "$verify_dir"
  mkdir -p "$verify_dir"
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$root/usr/sbin/|" "$unit" >"$verify_dir/DIDuvuvir.service"
  if ! out=$(systemd-analyze verify --man=no "$verify_dir/DIDuvuvir.service" 2>&1) ||
    [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "note: systemd-analyze is not installed; the unit is not verified"
fi

# ---- the manual pages ----
if command -v groff >/dev/null; then
  for page in "$root"/usr/share/man/man[18]/*.gz; do
    [ -L "$page" ] && continue
    warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) || true
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
else
  echo "note: groff is not installed; the manual pages are not checked"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi

# ---- the postinst's preparation, on a system of its own ----
# setup-service, which the postinst runs, works on the package's files unpacked into
# another directory with a user database of its own there (systemd-sysusers --root), so
# the user it makes and the owners it sets are checked without touching this machine.
if [ "$(id -u)" -eq 0 ] && command -v systemd-sysusers >/dev/null; then
  system=$work/system
  rm -rf "$system"
  mkdir -p "$system/etc"
  dpkg-deb -x "$deb" "$system"
  # The system's tools, which the server gets copies of.
  for tool in genisoimage wodim readom cdrdao; do
    if [ -x "/usr/bin/$tool" ]; then cp "/usr/bin/$tool" "$system/usr/bin/"; fi
  done
  # Twice: a second run (the next upgrade) must find everything as the first left it.
  for pass in first second; do
    "$system/usr/lib/DIDuvuvir/setup-service" --root "$system" >"$work/setup-$pass.log" 2>&1 ||
      fail "setup-service, $pass run: $(cat "$work/setup-$pass.log")"
  done
  account=$(awk -F: '$1 == "zlvserve"' "$system/etc/passwd")
  uid=$(cut -d: -f3 <<<"$account")
  gid=$(awk -F: '$1 == "zlvserve" { print $3 }' "$system/etc/group")
  if [ -z "$uid" ] || [ -z "$gid" ]; then
    fail "no user and group zlvserve made: $account"
  else
    [ "$(cut -d: -f6,7 <<<"$account")" = /var/lib/DIDuvuvir:/usr/sbin/nologin ] ||
      fail "zlvserve's home and shell: $account"
    [ "$uid" -lt 1000 ] || fail "zlvserve is no system user: $account"
    id_of() { case $1 in root) echo 0 ;; zlvserve) echo "$2" ;; esac; }
    # The server's checks refuse its tool copies and helpers unless they run as root
    # for its group, and its directories unless they are the run user's.
    while read -r path mode owner grp; do
      want="$mode $(id_of "$owner" "$uid") $(id_of "$grp" "$gid")"
      got=$(stat -c '%a %u %g' "$system$path" 2>/dev/null) || got=missing
      [ "$got" = "$want" ] || fail "prepared $path is '$got', not '$want' ($mode $owner:$grp)"
    done <<'EOF'
/etc/DIDuvuvir 1775 root zlvserve
/etc/DIDuvuvir/config 640 zlvserve zlvserve
/etc/DIDuvuvir/config-root 644 root root
/etc/DIDuvuvir/greeting 644 zlvserve zlvserve
/etc/DIDuvuvir/accounts 600 zlvserve zlvserve
/usr/bin/ZLVrootGate 4750 root zlvserve
/usr/bin/setScheduler 4750 root zlvserve
/var/log/DIDuvuvir 750 zlvserve zlvserve
/var/spool/DIDuvuvir 750 zlvserve zlvserve
/var/lib/DIDuvuvir 755 root root
/var/lib/DIDuvuvir/bin 755 root root
/var/lib/DIDuvuvir/projects 750 zlvserve zlvserve
/var/lib/DIDuvuvir/export 755 zlvserve zlvserve
/var/lib/DIDuvuvir/bin/mkisofs 4750 root zlvserve
/var/lib/DIDuvuvir/bin/cdrecord 4750 root zlvserve
/var/lib/DIDuvuvir/bin/readcd 755 root zlvserve
EOF
    cmp -s "$system/usr/bin/genisoimage" "$system/var/lib/DIDuvuvir/bin/mkisofs" ||
      fail "the server's mkisofs is no copy of genisoimage"
  fi
else
  echo "note: setup-service is not tried (it needs root and systemd-sysusers)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi

# ---- run the unpacked daemon ----
# The server's checks want the set-user-id helpers and its image tool to be root's
# unless it runs as root itself; an unpacked tree of another user cannot give them.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the run of the unpacked daemon needs root (its helper checks); the package checks passed"
  exit 77
fi

run=$work/run
rm -rf "$run"
mkdir -p "$run"/{etc,log,spool,vdrive,state/bin,state/projects,state/export}
chmod 755 "$run"
# The shipped configuration directory, the run user and group changed to this user, and
# the state directory moved into the run directory; then simulation on a free port.
cp -a "$root/etc/DIDuvuvir/." "$run/etc/"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s/^user = .*/user = $(id -un)/" -e "s/^group = .*/group = $(id -gn)/" \
  -e "s|/var/lib/DIDuvuvir|$run/state|" "$root/etc/DIDuvuvir/config-root" >"$run/etc/config-root"
cat >>"$run/etc/config" <<EOF
simulation = on
portNo = $port
dvd+rw-mediainfoPath = $root/usr/bin/dvd+rw-mediainfo-dummy
EOF
: >"$run/etc/accounts"
# The tool copies the postinst makes; in simulation the image tool is the virtual
# drive's wrapper of the real one.
ln -s "$root/usr/bin/mkisofs-dummy" "$run/state/bin/mkisofs"
ln -s /usr/bin/wodim "$run/state/bin/cdrecord"
ln -s /usr/bin/readom "$run/state/bin/readcd"
ln -s /usr/bin/cdrdao "$run/state/bin/cdrdao"

export LC_ALL=C.UTF-8 DIDuvuvirConfig=$run/etc/config pidFile=$run/DIDuvuvir.pid
export BINDIR=$root/usr/bin TOOLSDIR=$run/state/bin PROJECTSDIR=$run/state/projects
export EXPORTDIR=$run/state/export LOGDIR=$run/log SPOOLDIR=$run/spool
export HTTPDIR=$root/usr/share/DIDuvuvir/http VDRIVE_DIR=$run/vdrive
"$BINDIR/vdrive" add >/dev/null

"$root/usr/sbin/DIDuvuvir" --fg --stdout >"$run/daemon.out" 2>&1 &
daemon=$!
stop() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
}
trap stop EXIT

listening=no
for _ in $(seq 600); do
  if ! kill -0 "$daemon" 2>/dev/null; then break; fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    listening=yes
    break
  fi
  sleep 0.1
done
if [ "$listening" != yes ]; then
  echo "FAIL: the daemon does not listen on port $port"
  cat "$run/daemon.out"
  exit 1
fi

# A command client: ZODI, then the greeting up to its OK line.
greeting=$(
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'ZODI\n' >&3
  while IFS= read -r -t 60 line <&3; do
    line=${line%$'\r'}
    printf '%s\n' "$line"
    case "$line" in OK* | ERR*) break ;; esac
  done
  printf 'quit\n' >&3
)
echo "greeting:"
echo "$greeting" | sed 's/^/  /'
echo "$greeting" | head -1 | grep -q '^INFO DIDuvuvir Pro ' || fail "the greeting does not begin with INFO: $greeting"
echo "$greeting" | grep -q '^INFO Welcome to DIDuvuvir\.' || fail "the shipped greeting is not sent: $greeting"
[ "$(echo "$greeting" | tail -1)" = "OK connected" ] || fail "the greeting does not end in OK connected: $greeting"

http() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  timeout 60 cat <&3
}
page=$(http /)
head -1 <<<"$page" | grep -q '^HTTP/1\.[01] 200' || fail "the status page: $(head -1 <<<"$page")"
grep -qi '<html' <<<"$page" || fail "the status page holds no HTML"
status=$(http /status.json)
grep -q '"problem":null' <<<"$status" || fail "the shipped configuration has a problem: $status"
grep -q '"name":"DIDuvuvir"' <<<"$status" || fail "status.json names no server: $status"

stop
trap - EXIT
if [ "$failures" -ne 0 ]; then
  echo "--- daemon output"
  cat "$run/daemon.out"
  echo "$failures failures"
  exit 1
fi
echo "package checks and the run from the unpacked package passed"
