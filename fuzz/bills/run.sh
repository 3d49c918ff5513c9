#!/bin/sh
# Runs the fuzz target of the bills, profit-and-loss and licence readers
# for a bounded time over a copy of its seeds. Exit status 0 when it found
# no failure.
#   fuzz/bills/run.sh [BUILD_DIR] [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-fuzz}
seconds=${2:-20}

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 \
    -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" bills_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cp "$here/seeds"/* "$work/corpus"/
echo "== bills_fuzz for ${seconds}s"
if ! (cd "$work" && "$build/fuzz/bills/bills_fuzz" "$work/corpus" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -max_len=65536 -print_final_stats=1 2>"$work/log"); then
  tail -n 60 "$work/log"
  exit 1
fi
tail -n 3 "$work/log"
