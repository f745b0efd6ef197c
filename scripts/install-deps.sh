#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# A no-op when everything is present; runs apt-get update first when a package is missing.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config g++ clang clang-format python3
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  libmosquitto-dev mosquitto mosquitto-clients
  libjson-c-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev uuid-dev
  libprotobuf-c-dev protobuf-c-compiler libssl-dev libcjson-dev libftdi1-dev
  protobuf-compiler python3-protobuf
  libclang-rt-14-dev curl valgrind python3-matplotlib
  qemu-system-x86 busybox-static cpio linux-headers-amd64
  g++-mips-linux-gnu qemu-user-static tcl xz-utils
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The npm peer codec test needs node and npm; taken from Debian only when neither is there
# (a node from elsewhere brings its own npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
