#!/usr/bin/env bash
# Checks test_account.sh: the account it creates has a name that was free, a
# password, the login shell asked for (/bin/sh by default) and a root-only file;
# it refuses an existing name and a login shell that is no executable; and the
# account is gone with its home after `remove`, or once its creator has ended.
#   test_account_test.sh PATH/TO/test_account.sh
set -euo pipefail
script=${1:?test_account.sh}
if [[ $(id -u) -ne 0 ]]; then
  echo "needs root: skipped"
  exit 77
fi
dir=$(mktemp -d)
leftover=()
cleanup() {
  for user in "${leftover[@]}"; do userdel --force --remove "$user" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
exists() { getent passwd "$1" >/dev/null; }

echo "-- create: a fresh account with a password, in a root-only file"
bash "$script" create "$dir/a"
user=$(sed -n 1p "$dir/a")
leftover+=("$user")
[[ $user =~ ^trel-t[0-9a-f]{8}$ ]] || fail "unexpected name '$user'"
[[ -n $(sed -n 2p "$dir/a") ]] || fail "no password in the file"
[[ $(stat -c %a "$dir/a") == 600 && $(stat -c %U "$dir/a") == root ]] || fail "the file is not root's alone"
exists "$user" || fail "no account $user"
home=$(getent passwd "$user" | cut -d: -f6)
[[ -d $home ]] || fail "no home for $user"
[[ $(passwd -S "$user" | cut -d' ' -f2) == P ]] || fail "$user has no usable password"
[[ $(getent passwd "$user" | cut -d: -f7) == /bin/sh ]] || fail "$user's login shell is not /bin/sh"

echo "-- create refuses a name that is in use, and leaves that account alone"
shadow=$(getent shadow "$user")
if TREL_TEST_ACCOUNT_NAME=$user bash "$script" create "$dir/b" 2>"$dir/err"; then fail "reused $user"; fi
grep -q "exists already" "$dir/err" || fail "unexpected message: $(cat "$dir/err")"
[[ ! -e $dir/b ]] || fail "wrote a file for a name in use"
[[ $(getent shadow "$user") == "$shadow" ]] || fail "changed the password of $user"

echo "-- remove: the account, its home, the file and what the account still ran are gone"
setsid runuser -u "$user" -- sleep 1000 </dev/null >/dev/null 2>&1 &
until pgrep -u "$user" -x sleep >/dev/null; do sleep 0.05; done
left=$(pgrep -u "$user" -x sleep)
bash "$script" remove "$dir/a"
! exists "$user" || fail "$user is still there"
[[ ! -e $home ]] || fail "$home is still there"
[[ ! -e $dir/a ]] || fail "$dir/a is still there"
! kill -0 "$left" 2>/dev/null || fail "a process of $user is still running"

echo "-- remove leaves accounts alone that are not test accounts"
other=trel-t$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
useradd --no-create-home --shell /usr/sbin/nologin "$other"
leftover+=("$other")
printf '%s\nx\n' "$other" >"$dir/c"
if bash "$script" remove "$dir/c" 2>"$dir/err"; then fail "removed $other"; fi
exists "$other" || fail "removed $other"
grep -q "not a test account" "$dir/err" || fail "unexpected message: $(cat "$dir/err")"

echo "-- create with a login shell gives the account that shell"
shell=$(command -v bash)
bash "$script" create "$dir/e" "$shell"
user=$(sed -n 1p "$dir/e")
leftover+=("$user")
[[ $(getent passwd "$user" | cut -d: -f7) == "$shell" ]] || fail "$user's login shell is not $shell"
bash "$script" remove "$dir/e"
! exists "$user" || fail "$user is still there"

echo "-- create refuses a login shell that is no executable file, before adding anything"
for shell in /etc/passwd "$dir/absent" /usr/bin sh; do
  user=trel-t$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  if TREL_TEST_ACCOUNT_NAME=$user bash "$script" create "$dir/f" "$shell" 2>"$dir/err"; then
    leftover+=("$user")
    fail "accepted '$shell'"
  fi
  grep -q "not an executable file" "$dir/err" || fail "unexpected message for '$shell': $(cat "$dir/err")"
  ! exists "$user" || fail "added $user with the shell '$shell'"
  [[ ! -e $dir/f ]] || fail "wrote a file for the shell '$shell'"
done

echo "-- an account whose creator ended without removing it goes away"
# The inner bash (not replaced by the script: a command follows) creates the
# account and exits; nothing calls remove.
bash -c 'bash "$0" create "$1"; exit $?' "$script" "$dir/d"
user=$(sed -n 1p "$dir/d")
leftover+=("$user")
home=$(getent passwd "$user" | cut -d: -f6)
deadline=$((SECONDS + 120))
while exists "$user" || [[ -e $home || -e $dir/d ]]; do
  ((SECONDS < deadline)) || fail "$user, its home or its file outlived its creator"
  sleep 0.2
done
echo "PASS"
