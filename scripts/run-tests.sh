#!/usr/bin/env bash
# Runs every test of a build tree through ctest. Services that some tests need
# (an sshd on loopback, a Secret Service) are started by the tests' own fixtures.
set -euo pipefail
build=${1:?build directory}
jobs=${2:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
