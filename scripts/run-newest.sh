#!/usr/bin/env bash
# Starts the newest program the project has in a release build tree.
set -euo pipefail
build=${1:?build directory}
if [[ -x "$build/host/ternova" ]]; then
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    cat >&2 <<MSG
Ternova is a desktop program and needs a display, but neither DISPLAY nor
WAYLAND_DISPLAY is set in this shell.
  - On a desktop: run 'make run' from a terminal of the graphical session.
  - Headless, to try it on a virtual screen: xvfb-run -a $build/host/ternova
MSG
    exit 1
  fi
  exec "$build/host/ternova"
fi
echo "The Ternova app is not built in this tree (TREL_BUILD_APP=OFF); running the packet throughput benchmark instead."
exec "$build/bench/packet_throughput" "${TREL_RUN_MIB:-256}"
