#!/usr/bin/env bash
# Runs every benchmark of a build tree (its bench-list.txt), each to its end even
# when one before it failed, then prints one summary line per benchmark: passed
# (with how many of its goals were met), or failed with its exit status and the
# last line it printed. Exits 1 if any benchmark failed; a missed goal is a
# figure to read, not a failure.
#   scripts/run-benches.sh build/release [name ...]   (names: only those benchmarks)
set -uo pipefail
build=${1:?build directory}
shift
list=$build/bench-list.txt
[[ -f $list ]] || { echo "run-benches: no $list (configure and build the tree first)" >&2; exit 64; }

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
summary=()
failed=0
while read -r bench; do
  [[ -n $bench ]] || continue
  name=${bench##*/}
  if (($# > 0)) && ! printf '%s\n' "$@" | grep -qx "$name"; then
    continue
  fi
  echo "== $bench"
  log=$logs/$name.log
  start=$SECONDS
  # Line-buffered, so that a benchmark that crashes still leaves what it printed.
  stdbuf -oL -eL "$build/$bench" </dev/null 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  took=$((SECONDS - start))
  met=$(grep -c '^goal .*: met$' "$log")
  missed=$(grep -c '^goal .*: missed' "$log")
  if ((status == 0)); then
    summary+=("$(printf '%-28s passed in %4d s: %d goals met, %d missed' "$name" "$took" "$met" "$missed")")
    while IFS= read -r line; do summary+=("    $line"); done < <(grep '^goal .*: missed' "$log")
  else
    failed=1
    last=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1)
    summary+=("$(printf '%-28s failed in %4d s (exit %d): %s' "$name" "$took" "$status" "${last:-no output}")")
  fi
done <"$list"

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
