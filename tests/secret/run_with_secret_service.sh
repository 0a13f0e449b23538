#!/usr/bin/env bash
# Runs the Secret Service tests of the given test binary without any desktop session:
#  1. against gnome-keyring on a private D-Bus session bus (keyring unlocked with a
#     throw-away password), where `secret-tool` is used for cross-checks;
#  2. on a private session bus that provides no Secret Service at all.
# HOME and the XDG directories point into a temporary directory, so no real keyring
# is touched. Exits 77 (skipped) when the tools are not installed.
set -uo pipefail
binary=${1:?usage: run_with_secret_service.sh <secret_service_tests binary>}

for tool in dbus-run-session dbus-daemon gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_with_secret_service: $tool is not installed; skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/trel-secret.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

# GLib is built without frame pointers: unwind slowly so that the leak suppressions of
# GIO's own allocations (lsan.supp) see whole stacks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"

status=0

echo "== Secret Service of gnome-keyring on a private session bus"
TREL_SECRET_TEST_MODE=keyring bash "$(dirname "$0")/../support/with_keyring.sh" \
  "$binary" --gtest_filter="SecretServiceKeyringTest.*" || status=1

echo "== Session bus without a Secret Service"
cat >"$work/bare-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
TREL_SECRET_TEST_MODE=bare dbus-run-session --config-file="$work/bare-bus.conf" -- \
  "$binary" --gtest_filter="SecretServiceBareBusTest.*" || status=1

exit $status
