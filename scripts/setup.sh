#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
set -euo pipefail
packages=(
  build-essential cmake git pkg-config
  clang libclang-rt-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev
  nlohmann-json3-dev
  libboost-dev
  libgtest-dev googletest
  mosquitto mosquitto-clients
  binutils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# With the argument armhf, also what the armhf cross build and its test run need: the
# cross compiler, the user-mode emulator and the armhf builds of the libraries (the
# header-only ones come from the host). Debian's Paho is built with SSL, so its CMake
# package needs OpenSSL's development files. Installing armhf libraries brings the
# host's libc6 and a few others to the same version as their armhf twins.
if [[ ${1-} == armhf ]]; then
  cross_packages=(
    crossbuild-essential-armhf qemu-user-static
    libpaho-mqttpp-dev:armhf libpaho-mqtt-dev:armhf libssl-dev:armhf
    libgtest-dev:armhf
    # As long as CMakeLists.txt asks pkg-config for libsystemd.
    libsystemd-dev:armhf
  )
  missing=()
  for p in "${cross_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    dpkg --print-foreign-architectures | grep -qx armhf || "${sudo_cmd[@]}" dpkg --add-architecture armhf
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
