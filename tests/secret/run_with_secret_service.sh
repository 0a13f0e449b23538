#!/usr/bin/env bash
# Runs the Secret Service tests of the given test binary without any desktop session:
#  1. against gnome-keyring on a private D-Bus session bus (keyring unlocked with a
#     throw-away password), where `secret-tool` is used for cross-checks;
#  2. on a private session bus that provides no Secret Service at all.
# HOME and the XDG directories point into a temporary directory, so no real keyring
# is touched (tests/support/private_session.sh). Exits 77 (skipped) when the tools
# are not installed.
set -uo pipefail
binary=${1:?usage: run_with_secret_service.sh <secret_service_tests binary>}
session="$(dirname "$0")/../support/private_session.sh"

echo "== Secret Service of gnome-keyring on a private session bus"
TREL_SECRET_TEST_MODE=keyring DISPLAY= WAYLAND_DISPLAY= bash "$session" \
  "$binary" --gtest_filter="SecretServiceKeyringTest.*"
keyring=$?

echo "== Session bus without a Secret Service"
TREL_SECRET_TEST_MODE=bare DISPLAY= WAYLAND_DISPLAY= bash "$session" --no-keyring \
  "$binary" --gtest_filter="SecretServiceBareBusTest.*"
bare=$?

# Skipped only when both were skipped; any failure fails.
if [ $keyring = 77 ] && [ $bare = 77 ]; then exit 77; fi
for status in $keyring $bare; do
  if [ $status != 0 ] && [ $status != 77 ]; then exit 1; fi
done
exit 0
