#!/usr/bin/env bash
# Builds the Debian package from a Release build tree and checks it without
# installing it on this machine:
#   bash scripts/package-check.sh build/gcc
# - the control fields, the file list (nothing missing, nothing more) and the
#   Depends line (Debian's runtime packages, each one installed here);
# - unpacked into a throwaway root: the desktop entry and the systemd user
#   unit name the installed program, `systemd-analyze verify --user` finds
#   nothing to say about the unit, the programs start, and the connector's
#   -selfcheck prints "ok";
# - the unit's start command, run directly (these machines do not run
#   systemd), with HOME and the runtime folder in the throwaway folder:
#   it serves its console (its API only with the owner-only console key),
#   writes the same desktop entry as the package's,
#   and stops in order with status 0 on SIGTERM.
# Needs dpkg-dev, systemd and desktop-file-utils (scripts/packages.txt).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)

fail() {
  echo "package check FAILED: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
connector_pid=""
cleanup() {
  if [ -n "$connector_pid" ]; then kill -KILL "$connector_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$build_type" = Release ] || fail "$build is a '$build_type' build; the package is made from a Release build"
version=$(sed -n 's/^KORVANE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no KORVANE_VERSION in $build/CMakeCache.txt"
arch=$(dpkg --print-architecture)
deb="$build/korvane_${version}_${arch}.deb"

# --- The package ------------------------------------------------------------
rm -f "$deb"
if ! (cd "$build" && cpack -G DEB) >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack could not build the package"
fi
[ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = korvane ] || fail "Package is '$(field Package)', not korvane"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
for name in Maintainer Section Description; do
  [ -n "$(field "$name")" ] || fail "the control file has no $name"
done

# Every file, and nothing else: no tests, headers, libraries or test keys.
expected="/usr/bin/korvane
/usr/bin/korvane-dev-cloud
/usr/bin/korvane-tally
/usr/bin/korvane-tally-sim
/usr/lib/systemd/user/korvane.service
/usr/share/applications/korvane-zendrik.desktop
/usr/share/applications/korvane.desktop
/usr/share/doc/korvane/README.md
/usr/share/doc/korvane/dev-cloud.md
/usr/share/doc/korvane/tally-sim.md"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
if [ "$actual" != "$expected" ]; then
  echo "expected files:" >&2; echo "$expected" | sed 's/^/  /' >&2
  echo "files in the package:" >&2; echo "$actual" | sed 's/^/  /' >&2
  missing=$(comm -23 <(echo "$expected") <(echo "$actual") | xargs)
  unexpected=$(comm -13 <(echo "$expected") <(echo "$actual") | xargs)
  fail "the package's files differ:${missing:+ missing $missing;}${unexpected:+ unexpected $unexpected}"
fi

# Depends: runtime libraries by their Debian package names, read off the
# programs by dpkg-shlibdeps. Each must be a package this machine has
# installed (the programs were built and run against it).
depends=$(field Depends)
echo "Depends: $depends"
mapfile -t names < <(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$')
for want in libc6 libstdc++6 libcurl4 libssl3 libfmt9 libsqlite3-0; do
  printf '%s\n' "${names[@]}" | grep -qx "$want" || fail "Depends lacks $want: $depends"
done
for name in "${names[@]}"; do
  case "$name" in *-dev) fail "Depends names a development package: $name" ;; esac
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
    fail "Depends names $name, which is not an installed Debian package here"
done

# --- Unpacked into a throwaway root -----------------------------------------
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
root=$(cd "$root" && pwd -P)  # The program reports its path with links resolved.
bin="$root/usr/bin"

entry="$root/usr/share/applications/korvane-zendrik.desktop"
grep -qx 'Exec=/usr/bin/korvane %u' "$entry" ||
  fail "the desktop entry does not run /usr/bin/korvane with the link: $(grep '^Exec' "$entry")"
grep -qx 'MimeType=x-scheme-handler/zendrik;' "$entry" ||
  fail "the desktop entry does not handle zendrik:// links"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the desktop entry"
launcher="$root/usr/share/applications/korvane.desktop"
grep -qx 'Exec=/usr/bin/korvane -open' "$launcher" ||
  fail "the launcher does not open the console: $(grep '^Exec' "$launcher")"
desktop-file-validate "$launcher" || fail "desktop-file-validate rejects the launcher"

unit="$root/usr/lib/systemd/user/korvane.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/korvane ] || fail "the unit's ExecStart is '$exec_start', not /usr/bin/korvane"
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by default.target"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart the connector on failure"
# verify does not look below --root for user units, so it reads a copy that
# starts the unpacked program; any message at all (it only warns about
# unknown settings) fails the check.
mkdir -p "$tmp/verify" "$tmp/verify-run"
chmod 700 "$tmp/verify-run"
sed "s|^ExecStart=/usr/bin/|ExecStart=$bin/|" "$unit" >"$tmp/verify/korvane.service"
if ! verify=$(HOME="$tmp/verify" XDG_RUNTIME_DIR="$tmp/verify-run" \
    systemd-analyze verify --user --man=no "$tmp/verify/korvane.service" 2>&1) ||
   [ -n "$verify" ]; then
  echo "$verify" >&2
  fail "systemd-analyze verify --user finds fault with the unit"
fi
echo "systemd-analyze verify --user: no findings"

# The session a user service sees: a home and a runtime folder, nothing else.
home="$tmp/home"
mkdir -p "$home" "$tmp/run"
chmod 700 "$tmp/run"
session=(env -i HOME="$home" XDG_RUNTIME_DIR="$tmp/run" PATH=/usr/bin:/bin LANG=C.UTF-8)
in_session() { "${session[@]}" "$@"; }
for tool in korvane-tally korvane-tally-sim korvane-dev-cloud; do
  in_session "$bin/$tool" --help >/dev/null 2>&1 || fail "$tool --help fails"
done
[ "$(in_session "$bin/korvane" -version)" = "$version" ] || fail "korvane -version is not $version"
selfcheck=$(in_session "$bin/korvane" -selfcheck 2>"$tmp/selfcheck.err") ||
  { cat "$tmp/selfcheck.err" >&2; fail "korvane -selfcheck failed"; }
[ "$selfcheck" = ok ] || fail "korvane -selfcheck printed '$selfcheck', not ok"
[ -f "$home/.config/Korvane/settings.json" ] || fail "-selfcheck made no settings in \$HOME/.config/Korvane"
echo "korvane -selfcheck: $selfcheck"

# --- The unit's start command, run directly ---------------------------------
settings_dir="$home/.config/Korvane"
log="$tmp/connector.log"
# DISPLAY makes it register itself for zendrik:// links, as on a desktop.
# Started by env, which becomes the connector: $! is its process.
"${session[@]}" DISPLAY=:0 "$root$exec_start" >"$log" 2>&1 &
connector_pid=$!
for _ in $(seq 100); do
  if [ -s "$settings_dir/ui.port" ] || ! kill -0 "$connector_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! kill -0 "$connector_pid" 2>/dev/null; then
  cat "$log" >&2
  fail "the unit's start command exited right away"
fi
[ -s "$settings_dir/ui.port" ] || { cat "$log" >&2; fail "the connector wrote no ui.port within 10 s"; }
address=$(cat "$settings_dir/ui.port")
grep -q "running. Config page: http://$address/" "$log" ||
  { cat "$log" >&2; fail "the log does not give the console's address $address"; }
host=${address%:*}
port=${address##*:}
key_file="$settings_dir/console.key"
[ -s "$key_file" ] || fail "the connector made no console key beside its settings"
[ "$(stat -c %a "$key_file")" = 600 ] || fail "the console key is not owner-only: $(stat -c %a "$key_file")"
# status_of EXTRA_HEADER: the status line of the console's answer to GET
# /api/status sent with that header line (empty: none).
status_of() {
  exec 3<>"/dev/tcp/$host/$port" || fail "nothing listens on the console's address $address"
  printf 'GET /api/status HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n' \
    "$address" "$1" >&3
  timeout 10 head -n 1 <&3 | tr -d '\r' || true
  exec 3<&-
}
status_line=$(status_of "")
case "$status_line" in
  "HTTP/1.1 401"*) ;;
  *) fail "the console answered /api/status without its key with '$status_line'" ;;
esac
status_line=$(status_of "X-Korvane-Key: $(cat "$key_file")"$'\r\n')
case "$status_line" in
  "HTTP/1.1 200"*) ;;
  *) fail "the console answered /api/status with '$status_line'" ;;
esac
echo "console: http://$address/ answers /api/status only with its key"

# The entry the running program registered, with the throwaway root taken
# off its path, is the packaged one.
registered="$home/.local/share/applications/korvane-zendrik.desktop"
[ -f "$registered" ] || { cat "$log" >&2; fail "the connector registered no desktop entry"; }
if ! diff -u "$entry" <(sed "s|$root/|/|" "$registered") >&2; then
  fail "the packaged desktop entry differs from the one the connector writes"
fi

kill -TERM "$connector_pid"
status=0
for _ in $(seq 300); do
  kill -0 "$connector_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$connector_pid" 2>/dev/null; then
  cat "$log" >&2
  fail "the connector did not stop within 30 s of SIGTERM"
fi
wait "$connector_pid" || status=$?
connector_pid=""
[ "$status" -eq 0 ] || { cat "$log" >&2; fail "the connector exited with status $status on SIGTERM"; }
grep -q "connector: shutting down" "$log" || { cat "$log" >&2; fail "the log does not show an orderly stop"; }
[ ! -e "$settings_dir/ui.port" ] || fail "ui.port is left behind after the stop"
echo "the unit's start command: served the console, stopped on SIGTERM with status 0"
echo "package check passed"
