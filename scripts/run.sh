#!/usr/bin/env bash
# Shows the connector at work without Tally or a browser. It builds the
# connector and its stand-ins, serves small books from the Tally simulator,
# starts the cloud stand-in, signs in and ticks every company (setup
# command), runs the connector until its first sync cycle has finished,
# then compares what reached the cloud with Tally's books.
#
#   KORVANE_RUN_SECONDS=N  keep the connector running N more seconds after
#                          its first cycle (default 0)
#   KORVANE_RUN_TIMEOUT=N  give up when the first cycle has not finished
#                          after N seconds (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DKORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/run --target korvane korvane-tally-sim korvane-dev-cloud \
  korvane-sync-setup

korvane=build/run/src/app/korvane
tally_sim=build/run/tools/tally-sim/korvane-tally-sim
dev_cloud=build/run/tools/dev-cloud/korvane-dev-cloud
sync_setup=build/run/tools/sync-setup/korvane-sync-setup

# Small books: two companies, a month of vouchers.
books=(--companies 2 --ledgers 20 --stock-items 10 --vouchers-per-day 10
       --days 30 --first-day 2024-04-01)
from=2024-04-01
to=2024-04-30

dir=$(mktemp -d -t korvane-run-XXXXXX)
settings="$dir/connector/settings.json"
echo "run: working folder $dir"

# Every child is stopped when the script ends, however it ends.
children=()
stop() {  # stop PID: SIGTERM, then wait for it
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for pid in "${children[@]}"; do stop "$pid"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

"$tally_sim" --port 0 "${books[@]}" --quiet 2>"$dir/tally-sim.log" &
children+=($!)
wait_for "$dir/tally-sim.log" "tally-sim: serving" 30 $!
tally_port=$(grep -o 'serving .* on 127\.0\.0\.1:[0-9]*' "$dir/tally-sim.log" |
  sed 's/.*://')
sed 's/^[0-9/: .]*/run: /' "$dir/tally-sim.log"

"$dev_cloud" --port 0 --db "$dir/dev-cloud.db" --quiet >"$dir/dev-cloud.log" 2>&1 &
cloud_pid=$!
children+=($cloud_pid)
wait_for "$dir/dev-cloud.log" "korvane-dev-cloud: serving" 30 $cloud_pid
cloud_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/api/v1/' "$dir/dev-cloud.log" |
  head -n 1)
echo "run: cloud stand-in at $cloud_url"

echo "run: signing in and ticking every company"
"$sync_setup" --config "$settings" --tally-port "$tally_port" \
  --cloud "$cloud_url" --from $from --to $to

echo "run: starting the connector ($($korvane -version)); its log:"
"$korvane" -config "$settings" &
korvane_pid=$!
children+=($korvane_pid)
wait_for "$dir/connector/diag/connector.log" "sync: cycle finished" \
  "${KORVANE_RUN_TIMEOUT:-300}" $korvane_pid
if [ "${KORVANE_RUN_SECONDS:-0}" -gt 0 ]; then
  echo "run: the first cycle is done; running ${KORVANE_RUN_SECONDS}s more"
  sleep "$KORVANE_RUN_SECONDS" &
  children+=($!)
  wait $!  # Unlike a bare sleep, ends at once on a signal.
fi
status=0
kill -TERM $korvane_pid
wait $korvane_pid || status=$?
echo "run: the connector stopped with status $status"
stop $cloud_pid  # Everything it stored is in its database.

echo
echo "run: Tally's books ($from..$to), from the simulator:"
"$tally_sim" --summary --from $from --to $to "${books[@]}" \
  | tee "$dir/tally-summary.json"
echo "run: what reached the cloud stand-in:"
"$dev_cloud" summary --db "$dir/dev-cloud.db" --from $from --to $to \
  | tee "$dir/cloud-summary.json"
echo "run: files in $dir"
"$sync_setup" compare "$dir/tally-summary.json" "$dir/cloud-summary.json"
exit $status
