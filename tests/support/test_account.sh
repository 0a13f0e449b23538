#!/usr/bin/env bash
# The local account that the tests' real SSH servers (sshd, dropbear) let in. It
# exists only while tests run:
#   test_account.sh create FILE [SHELL]
#                                 adds an account with a name not in use before
#                                 ("trel-t" and random hex), a random password and
#                                 SHELL (an executable; /bin/sh if not given) as
#                                 its login shell, and writes
#                                 "name\npassword\npid\n" to FILE (mode 0600); pid
#                                 is the process the account serves
#   test_account.sh remove FILE   deletes that account with its home, and FILE;
#                                 fails unless both are gone
# ctest runs them as the set-up and clean-up of the tests. In case the clean-up
# never runs (ctest interrupted, a test program killed), `create` also leaves a
# watcher that removes the account once its creator (ctest, or a test program
# run on its own) has ended. Without root `create` writes no FILE, and the
# real-server tests skip.
# Only accounts whose comment is the marker below are ever removed.
set -euo pipefail

readonly marker="Ternova test account"
script=$(realpath "$0")

die() {
  echo "test_account: $*" >&2
  exit 1
}

entry() { getent passwd "$1"; }
field() { entry "$1" | cut -d: -f"$2"; }

remove_account() {
  local user=$1 home output
  entry "$user" >/dev/null || return 0
  [[ $(field "$user" 5) == "$marker" ]] || die "refusing to remove '$user': not a test account"
  home=$(field "$user" 6)
  # Whatever the account still runs (a session daemon a failed test left behind) ends with it.
  pkill -KILL -u "$user" 2>/dev/null || true
  # --force: a session process of a test that is still ending must not keep it.
  output=$(userdel --force --remove "$user" 2>&1) || true
  if entry "$user" >/dev/null; then die "account '$user' is still there: $output"; fi
  [[ ! -e $home ]] || die "home '$home' of '$user' is still there: $output"
}

# The name in FILE, when FILE exists.
file_user() { [[ -f $1 ]] && head -n 1 "$1"; }

remove() {
  local file=$1 user
  if user=$(file_user "$file"); then
    remove_account "$user"
  fi
  rm -f "$file"
  [[ ! -e $file ]] || die "cannot remove $file"
  [[ -z ${user:-} ]] || echo "test_account: removed $user"
}

# Waits for `pid` to end, then removes `user` and FILE if it still names it.
watch() {
  local user=$1 file=$2 pid=$3
  tail --pid="$pid" -f /dev/null
  if [[ $(file_user "$file" || true) == "$user" ]]; then rm -f "$file"; fi
  remove_account "$user"
}

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

create() {
  local file=$1 shell=${2:-/bin/sh} creator=$PPID user password stale
  if [[ $(id -u) -ne 0 ]]; then
    echo "test_account: not root, so no test account: the real-server tests skip"
    return 0
  fi
  [[ $shell == /* && -f $shell && -x $shell ]] || die "login shell '$shell' is not an executable file"
  if [[ -f $file ]]; then
    stale=$(sed -n 3p "$file")
    if [[ -n $stale ]] && kill -0 "$stale" 2>/dev/null; then
      die "$file belongs to a test run that is still going on (process $stale)"
    fi
    remove "$file"  # left by an interrupted run
  fi
  user=${TREL_TEST_ACCOUNT_NAME:-trel-t$(random_hex 4)}
  if entry "$user" >/dev/null; then die "account '$user' exists already: refusing to reuse it"; fi
  password=$(random_hex 12)
  useradd --create-home --shell "$shell" --comment "$marker" "$user"
  # From here on the account goes away again, whatever happens to its creator,
  # and at once if it cannot be set up completely.
  setsid --fork bash "$script" watch "$user" "$file" "$creator" </dev/null >/dev/null 2>&1
  trap 'rm -f "$file.new"; remove_account "$user"' EXIT
  echo "$user:$password" | chpasswd
  (
    umask 077
    printf '%s\n%s\n%s\n' "$user" "$password" "$creator" >"$file.new"
  )
  mv "$file.new" "$file"
  trap - EXIT
  echo "test_account: created $user"
}

case "${1:-}" in
  create) create "${2:?FILE}" "${3:-}" ;;
  remove) remove "${2:?FILE}" ;;
  watch) watch "${2:?user}" "${3:?FILE}" "${4:?pid}" ;;
  *) die "usage: test_account.sh create FILE [SHELL] | remove FILE" ;;
esac
