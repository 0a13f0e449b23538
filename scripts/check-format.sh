#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it under the
# repository's .clang-format, naming each place; `make format` fixes them.
# The files are those that `make format` formats.
#   scripts/check-format.sh [clang-format program]
set -euo pipefail
clang_format=${1:-clang-format}
cd "$(dirname "$0")/.."
find src tests bench fuzz app host \( -name '*.cpp' -o -name '*.h' \) -print0 |
  sort -z | xargs -0 "$clang_format" --dry-run --Werror
echo "format: every file follows .clang-format"
