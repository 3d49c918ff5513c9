#!/usr/bin/env bash
# Builds the connector and runs it in a fresh, temporary configuration
# folder, showing its log. Stop it with Ctrl+C (or set KORVANE_RUN_SECONDS
# to stop it after that many seconds).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/run --target korvane

home=$(mktemp -d -t korvane-run-XXXXXX)
export XDG_CONFIG_HOME="$home/config"
settings="$XDG_CONFIG_HOME/Korvane/settings.json"
echo "run: configuration folder $XDG_CONFIG_HOME/Korvane"
echo "run: $(build/run/src/app/korvane -version | sed 's/^/version /')"

build/run/src/app/korvane -config "$settings" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
if [ -n "${KORVANE_RUN_SECONDS:-}" ]; then
  sleep "$KORVANE_RUN_SECONDS"
  kill -TERM $pid 2>/dev/null || true
fi
status=0
wait $pid || status=$?
wait $pid 2>/dev/null || true

echo
echo "run: the connector stopped with status $status. Its files:"
find "$XDG_CONFIG_HOME/Korvane" -type f | sort | sed 's/^/  /'
echo "run: settings.json:"
sed 's/^/  /' "$settings"
exit $status
