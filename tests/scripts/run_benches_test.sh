#!/usr/bin/env bash
# Checks scripts/run-benches.sh on a tree of stand-in benchmarks: one that meets
# a goal and misses one, one that fails with a message, one that is killed
# after printing, and one listed after them. Every one runs; the summary names
# each with its outcome; the exit status is 1; BENCH-style names pick some.
#   run_benches_test.sh PATH/TO/run-benches.sh
set -euo pipefail
script=${1:?run-benches.sh}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$dir/bench"
stand_in() {
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$dir/bench/$1"
  chmod +x "$dir/bench/$1"
  echo "bench/$1" >>"$dir/bench-list.txt"
}
stand_in mixed 'echo "figures"; echo "goal fast: met"; echo "goal small: missed (2.00x)"'
stand_in broken 'echo "started"; echo "broken failed: no echo of the command" >&2; exit 2'
stand_in killed 'echo "half way"; kill -9 $$'
stand_in last 'echo "goal last: met"'

echo "-- every benchmark runs, and one that failed makes the run fail"
status=0
output=$(bash "$script" "$dir" 2>&1) || status=$?
printf '%s\n' "$output"
((status == 1)) || fail "exit status $status, expected 1"
summary=$(printf '%s\n' "$output" | sed -n '/^== summary$/,$p')
grep -Eq '^mixed +passed in +[0-9]+ s: 1 goals met, 1 missed$' <<<"$summary" || fail "mixed"
grep -q '^    goal small: missed (2.00x)$' <<<"$summary" || fail "missed goal not repeated"
grep -Eq '^broken +failed in +[0-9]+ s \(exit 2\): broken failed: no echo of the command$' <<<"$summary" ||
  fail "broken"
grep -Eq '^killed +failed in +[0-9]+ s \(exit 137\): half way$' <<<"$summary" || fail "killed"
grep -Eq '^last +passed in +[0-9]+ s: 1 goals met, 0 missed$' <<<"$summary" || fail "last"

echo "-- named benchmarks only; all passed gives 0"
output=$(bash "$script" "$dir" mixed last 2>&1) || fail "exit status $? for two that pass"
printf '%s\n' "$output"
[[ $(printf '%s\n' "$output" | grep -c '^== bench/') -eq 2 ]] || fail "not just the two named"

echo "-- a tree without a list is an error"
if bash "$script" "$dir/nothing" >/dev/null 2>&1; then fail "no list accepted"; fi
echo "all passed"
