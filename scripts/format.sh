#!/usr/bin/env bash
# Formats the C++ sources with clang-format 16 and the tree's .clang-format,
# or, with --check, lists the files that are not formatted and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-16
if ! command -v "$format" >/dev/null 2>&1; then
  echo "format: $format is missing; run scripts/setup.sh" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! "$format" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if [ ${#bad[@]} -ne 0 ]; then
    echo "format: not formatted (run bash scripts/format.sh):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
  exit 0
fi
"$format" -i "${files[@]}"
