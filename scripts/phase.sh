#!/usr/bin/env bash
# Runs one phase of a make target and, when TREL_PHASE_LOG names a file, adds a
# line to it with the phase's name, its wall time in seconds and its outcome.
#   scripts/phase.sh "<name>" command [argument ...]
set -uo pipefail
name=${1:?phase name}
shift
start=$SECONDS
"$@"
status=$?
if [[ -n ${TREL_PHASE_LOG:-} ]]; then
  outcome=ok
  ((status == 0)) || outcome="failed ($status)"
  printf '%s\t%d\t%s\n' "$name" "$((SECONDS - start))" "$outcome" >>"$TREL_PHASE_LOG"
fi
exit $status
