#!/usr/bin/env bash
# Shows the connector at work without Tally and without a browser. It
# serves two years of books from the Tally simulator, starts the cloud
# stand-in and the connector with a fresh configuration, signs a demo
# account in through the stand-in's sign-in page and hands the link to the
# running connector as a browser would, ticks the first company through
# the console's API, shows the progress of its first sync, then compares
# what reached the cloud with Tally's books. Everything keeps running
# until Ctrl+C (or the time below); then all of it stops.
#
#   KORVANE_RUN_SECONDS=N  stop everything N seconds after starting it
#                          (a failure when the first sync has not finished
#                          by then); 0: right after the verdict
#   KORVANE_DEMO_DIR=DIR   keep every file of the run in DIR (default: a
#                          temporary folder, removed at the end)
#   KORVANE_BUILD_DIR=DIR  take the programs from this build tree (e.g.
#                          build/gcc) instead of building build/run
#   KORVANE_WINDOWS_EXE=EXE  the connector is this Windows program (the
#                          Korvane.exe of a mingw-w64 build), run under wine
#                          (WINEPREFIX, else a prefix in the run's folder)
#
# Exits 0 only when the books agree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

run_seconds=${KORVANE_RUN_SECONDS:-}
if [ -n "$run_seconds" ] && ! [[ "$run_seconds" =~ ^[0-9]+$ ]]; then
  echo "run: KORVANE_RUN_SECONDS must be a whole number of seconds" >&2
  exit 2
fi
# How long the first sync may take when no time is set.
sync_limit=600

# The programs.
targets=(korvane korvane-tally-sim korvane-dev-cloud korvane-sync-setup)
build=${KORVANE_BUILD_DIR:-build/run}
[[ "$build" = /* ]] || build="$root/$build"
korvane=$build/src/app/korvane
tally_sim=$build/tools/tally-sim/korvane-tally-sim
dev_cloud=$build/tools/dev-cloud/korvane-dev-cloud
sync_setup=$build/tools/sync-setup/korvane-sync-setup
built() {
  for bin in "$korvane" "$tally_sim" "$dev_cloud" "$sync_setup"; do
    [ -x "$bin" ] || return 1
  done
}
if [ -n "${KORVANE_BUILD_DIR:-}" ] && built; then
  :
elif [ -n "${KORVANE_BUILD_DIR:-}" ] && [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  bash scripts/setup.sh
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  fi
  # Unity batches and lld, as the test command builds, for a quick first run.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "${launcher[@]}" -DKORVANE_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    >/dev/null
  cmake --build "$build" --target "${targets[@]}"
fi

# The folder of the run. A kept folder starts afresh: the files of an
# earlier run are removed.
if [ -n "${KORVANE_DEMO_DIR:-}" ]; then
  dir=$KORVANE_DEMO_DIR
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -rf "$dir/connector" "$dir/xdg" "$dir"/dev-cloud.db* "$dir"/*.log \
    "$dir"/*-summary.json
  keep=1
else
  dir=$(mktemp -d -t korvane-run-XXXXXX)
  keep=0
fi
settings="$dir/connector/settings.json"

# The connector's command: the Linux program, or the Windows one under wine.
connector=("$korvane")
stop_signal=TERM  # how the connector is stopped; the others get SIGTERM
if [ -n "${KORVANE_WINDOWS_EXE:-}" ]; then
  export PATH=$PATH:/usr/lib/wine WINEDEBUG=-all \
    WINEPREFIX=${WINEPREFIX:-$dir/wine}
  connector=(wine64 "$KORVANE_WINDOWS_EXE")
  # Wine hands SIGINT to the program as Ctrl+C, its orderly stop; SIGTERM
  # would end it at once.
  stop_signal=INT
fi

# Every child gets per-user folders inside the run's folder, so that the
# connector never takes the user's single-instance lock or reads the
# user's settings; with no desktop session it registers no link handler.
export XDG_RUNTIME_DIR="$dir/xdg/runtime" XDG_DATA_HOME="$dir/xdg/data" \
  XDG_CONFIG_HOME="$dir/xdg/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" \
  "$dir/connector"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

# Two companies, two years of books ending today.
today=$(date +%F)
first=$(date -d "$today -729 days" +%F)
books=(--companies 2 --ledgers 40 --stock-items 20 --vouchers-per-day 30
       --days 730 --first-day "$first")

# Every child is stopped when the script ends, however it ends: the
# connector first, as it may be talking to the other two.
children=()  # newest last
verdict=""   # the compare's status, once it ran
connector_pid=""
stop() {  # stop PID: SIGTERM (the connector: $stop_signal), then wait for it
  local signal=TERM
  if [ "$1" = "$connector_pid" ]; then signal=$stop_signal; fi
  kill -"$signal" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local i
  trap - INT TERM
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do stop "${children[i]}"; done
  if [ ${#children[@]} -gt 0 ]; then echo "run: stopped"; fi
  if [ $keep = 1 ]; then
    echo "run: files in $dir"
  else
    rm -rf "$dir"
  fi
}
interrupted() {
  echo
  echo "run: interrupted"
  exit "${verdict:-130}"
}
trap cleanup EXIT
trap interrupted INT TERM

# in_background CMD...: runs CMD as a child and waits for it, so that a
# signal to this script is handled at once rather than after CMD ends.
in_background() {
  "$@" &
  local pid=$!
  children+=("$pid")
  local status=0
  wait "$pid" || status=$?
  unset 'children[-1]'
  return $status
}

# wait_for FILE PATTERN SECONDS PID: until FILE has a line matching PATTERN;
# fails when PID ends first or the time runs out.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 pid=$4
  local deadline=$((SECONDS + seconds))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: the process writing $file ended; its last lines:" >&2
      tail -n 5 "$file" >&2 || true
      return 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "run: no \"$pattern\" in $file after ${seconds}s" >&2
      return 1
    fi
    sleep 0.2
  done
}

echo "run: working folder $dir"
started=$SECONDS

"$tally_sim" --port 0 "${books[@]}" --quiet 2>"$dir/tally-sim.log" &
children+=($!)
wait_for "$dir/tally-sim.log" "tally-sim: serving" 60 $!
tally_port=$(grep -o 'serving .* on 127\.0\.0\.1:[0-9]*' "$dir/tally-sim.log" |
  sed 's/.*://')
sed 's/^[0-9/: .]*/run: /' "$dir/tally-sim.log"

"$dev_cloud" --port 0 --db "$dir/dev-cloud.db" --quiet \
  >"$dir/dev-cloud.log" 2>&1 &
children+=($!)
wait_for "$dir/dev-cloud.log" "korvane-dev-cloud: serving" 30 $!
cloud_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/api/v1/' "$dir/dev-cloud.log" |
  head -n 1)
view_url=$(grep -o 'books at http://[^ ,)]*' "$dir/dev-cloud.log" |
  sed 's/^books at //')

# A fresh configuration: the console on 8420, or a free port when that is
# taken.
cat >"$settings" <<EOF
{
  "tallyHost": "127.0.0.1",
  "tallyPort": $tally_port,
  "apiBaseUrl": "$cloud_url",
  "configPort": 0,
  "syncFromDate": "$first",
  "tallyThrottleMs": 20
}
EOF
"${connector[@]}" -config "$settings" >"$dir/connector.log" 2>&1 &
connector_pid=$!
children+=($!)
wait_for "$dir/connector.log" "Config page: " 30 $!
# (tr: the Windows program ends its lines with CR LF.)
console=$(grep -o 'Config page: http://[^ ]*' "$dir/connector.log" |
  head -n 1 | tr -d '\r' | sed 's/^Config page: //')
version=$("${connector[@]}" -version | tr -d '\r')
echo "run: the connector ($version), its console at $console"
echo "run: its log: $dir/connector/diag/connector.log"

email=demo@example.in
# The sign-in starts on the console, as its page's Sign in does: a link
# that arrives with no sign-in pending is only held there for the user.
link=$("$sync_setup" signin-link --cloud "$cloud_url" --email "$email" \
  --console "$console" --config "$settings")
# The ticket is a one-time secret: only its start is shown.
echo "run: signed in as $email on the stand-in's page; handing the connector"
echo "     $link" | sed 's/\(ticket=.\{8\}\).*/\1…/'

"${connector[@]}" -config "$settings" "$link" >>"$dir/connector.log" 2>&1

"$sync_setup" tick --console "$console" --config "$settings" | tee "$dir/tick.txt" |
  sed 's/^/run: /'
account=$(sed -n 's/^account: //p' "$dir/tick.txt")
company=$(sed -n 's/^company: //p' "$dir/tick.txt")
if [ "$account" != "$email" ]; then
  echo "run: the console is signed in as \"$account\", not $email" >&2
  exit 1
fi

echo "run: cloud stand-in at $cloud_url; the uploaded books at $view_url"
echo "run: the first sync of \"$company\":"
limit=$sync_limit
if [ -n "$run_seconds" ] && [ "$run_seconds" -gt 0 ]; then
  limit=$((run_seconds - (SECONDS - started)))
  [ $limit -ge 1 ] || limit=1
fi
status=0
in_background "$sync_setup" wait-sync --console "$console" --config "$settings" \
  --company "$company" --timeout "$limit" || status=$?
if [ $status = 2 ]; then
  echo "run: the first sync has not finished within" \
    "KORVANE_RUN_SECONDS=$run_seconds" >&2
  exit 1
elif [ $status != 0 ]; then
  exit 1
fi

echo
"$tally_sim" --summary --from "$first" --to "$today" "${books[@]}" \
  >"$dir/tally-summary.json"
"$dev_cloud" summary --db "$dir/dev-cloud.db" --from "$first" --to "$today" \
  >"$dir/cloud-summary.json"
verdict=0
"$sync_setup" compare --company "$company" --show \
  "$dir/tally-summary.json" "$dir/cloud-summary.json" || verdict=$?

if [ "$run_seconds" = 0 ]; then
  exit $verdict
fi
echo
echo "run: console $console, uploaded books $view_url"
if [ -n "$run_seconds" ]; then
  left=$((run_seconds - (SECONDS - started)))
  echo "run: everything keeps running for ${left}s more (Ctrl+C stops it)"
else
  echo "run: everything keeps running until Ctrl+C"
fi
while [ -z "$run_seconds" ] || [ $((SECONDS - started)) -lt "$run_seconds" ]; do
  for pid in "${children[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: a program of the demo ended on its own (see $dir)" >&2
      exit 1
    fi
  done
  in_background sleep 1
done
exit $verdict
