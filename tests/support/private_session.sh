#!/usr/bin/env bash
# Runs a command with a desktop session of its own and nothing of the user's:
# a temporary HOME and XDG directories and a private D-Bus session bus. By
# default gnome-keyring runs on that bus, unlocked with a throw-away password,
# so the command can store and look up secrets (secret-tool, libsecret)
# without touching a real keyring; with --no-keyring the bus provides no
# Secret Service at all (nothing is started on demand either). Exits 77
# (skipped) when the tools are not installed.
#   private_session.sh [--no-keyring] <command> [arguments...]
set -uo pipefail
keyring=1
if [ "${1:-}" = "--no-keyring" ]; then
  keyring=0
  shift
fi
[ $# -gt 0 ] || { echo "usage: private_session.sh [--no-keyring] <command> [arguments...]" >&2; exit 2; }

for tool in dbus-run-session dbus-daemon gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "private_session: $tool is not installed; skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/trel-session.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# GLib is built without frame pointers: unwind slowly so that leak suppressions
# of GIO's own allocations see whole stacks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"

if [ "$keyring" = 1 ]; then
  exec dbus-run-session -- sh -c '
    echo -n trel-test-unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    exec "$@"' private_session "$@"
fi

# A session bus without any service directory: no Secret Service can appear on it.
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
exec dbus-run-session --config-file="$work/bare-bus.conf" -- "$@"
