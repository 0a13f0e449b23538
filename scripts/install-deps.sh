#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need,
# only those that are missing. Fast when everything is present.
#   scripts/install-deps.sh          core, tests and app
#   scripts/install-deps.sh fuzz     also clang with libFuzzer and libc++
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libasio-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  openssh-server openssh-client dropbear-bin
  qtbase5-dev libqtermwidget5-1-dev libkf5syntaxhighlighting-dev libutf8proc-dev libx11-dev xvfb xauth fonts-dejavu-core fonts-liberation2
  libsecret-1-dev gnome-keyring dbus libsecret-tools
  valgrind clang-format
  # session daemon tests and benchmark: peers driven like a person would
  tmux dtach bsdutils procps
  # remote hosts whose login shell is not sh
  fish tcsh busybox
  # the daemon's arm64 build (static, with Debian's arm64 OpenSSL) and its test
  g++-aarch64-linux-gnu libssl-dev:arm64 qemu-user
)

for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang-14 libclang-rt-14-dev libc++-14-dev libc++abi-14-dev) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 64 ;;
  esac
done

native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  # A bare name means the machine's own architecture (libssl-dev is also
  # installed for arm64); packages for all architectures answer to the bare name.
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $p == *:* ]] || status=$(dpkg-query -W -f='${Status}' "$p:$native" 2>/dev/null || printf '%s' "$status")
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Packages of another architecture (name:arch) need that architecture in dpkg
# before the package lists are read.
for p in "${missing[@]}"; do
  [[ $p == *:* ]] || continue
  arch=${p##*:}
  dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
done
# Wait for another installation's package lock instead of failing at once.
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600)

# `apt-get update` takes the lock of the package lists, for which apt has no
# timeout: while another update holds it, try again until it is free (at most
# 10 minutes, like the timeout above).
update_lists() {
  local deadline=$((SECONDS + 600)) output said=
  until output=$(LC_ALL=C "${apt[@]}" update -qq 2>&1); do
    if [[ $output != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$output" >&2
      return 1
    fi
    [[ -n $said ]] || echo "install-deps: waiting for another apt-get update to finish" >&2
    said=1
    sleep 2
  done
  [[ -z $output ]] || printf '%s\n' "$output"
}
update_lists
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
