#!/usr/bin/env bash
# Runs a command with a Secret Service of its own and nothing else of the
# user's desktop: a temporary HOME and XDG directories, a private D-Bus session
# bus, and gnome-keyring on it, unlocked with a throw-away password. The
# command can store and look up secrets (secret-tool, libsecret) without
# touching a real keyring. Exits 77 (skipped) when the tools are not installed.
#   with_keyring.sh <command> [arguments...]
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: with_keyring.sh <command> [arguments...]" >&2; exit 2; }

for tool in dbus-run-session dbus-daemon gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring: $tool is not installed; skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/trel-keyring.XXXXXX")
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

dbus-run-session -- sh -c '
  echo -n trel-test-unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  exec "$@"' with_keyring "$@"
