#!/usr/bin/env bash
# fuzz-replay.sh TARGET DIR...: runs a fuzz target once on every file of the directories (its
# seed corpus and kept regression inputs), as a unit test; fails on the first crash.
set -euo pipefail
target=$1
shift
files=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' f; do files+=("$f"); done \
    < <(find "$dir" -type f ! -name '.*' -print0 | sort -z)
done
if [ ${#files[@]} -eq 0 ]; then
  echo "fuzz-replay: no inputs for $(basename "$target")" >&2
  exit 1
fi
exec "$target" -runs=1 "${files[@]}"
