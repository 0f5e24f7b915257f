#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
set -euo pipefail
packages=(
  build-essential cmake git pkg-config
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
