#!/usr/bin/env bash
# Sets up the machine, builds the controller and runs it in the foreground, with a
# local mosquitto on port 1883 when no broker listens there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tolvane-controller
mkdir -p /tmp/.tolvane/controller
if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  mosquitto -p 1883 -d
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
fi
exec ./build/tolvane-controller
