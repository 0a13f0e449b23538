#!/usr/bin/env bash
# Starts the newest program the project has in a release build tree.
set -euo pipefail
build=${1:?build directory}
if [[ -x "$build/host/ternova" ]]; then
  exec "$build/host/ternova"
fi
echo "The Ternova app does not exist yet; running the newest program, the packet throughput benchmark."
exec "$build/bench/packet_throughput" "${TREL_RUN_MIB:-256}"
