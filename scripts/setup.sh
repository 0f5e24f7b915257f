#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need; with the
# argument armhf, also what the armhf cross build and its test run need.
set -euo pipefail

# install_packages PACKAGE...: installs those of the packages that are not installed yet.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if [[ ${missing[*]} == *:armhf* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# systemd brings systemd-analyze, which checks the service unit; libclang-rt-dev the
# fuzzers' runtime, which clang only recommends.
install_packages \
  build-essential cmake git pkg-config \
  clang libclang-rt-dev \
  libpaho-mqttpp-dev libpaho-mqtt-dev \
  nlohmann-json3-dev \
  libboost-dev \
  libgtest-dev googletest \
  mosquitto mosquitto-clients \
  binutils \
  systemd

# The cross compiler, the user-mode emulator and the armhf builds of the libraries (the
# header-only ones come from the host). Debian's Paho is built with SSL, so its CMake
# package needs OpenSSL's development files. Installing armhf libraries brings the
# host's libc6 and a few others to the same version as their armhf twins.
if [[ ${1-} == armhf ]]; then
  install_packages \
    crossbuild-essential-armhf qemu-user-static \
    libpaho-mqttpp-dev:armhf libpaho-mqtt-dev:armhf libssl-dev:armhf \
    libgtest-dev:armhf
fi
