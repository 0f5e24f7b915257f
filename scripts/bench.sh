#!/usr/bin/env bash
# Sets up the machine, builds the controller and the benchmark (RelWithDebInfo) and
# runs the benchmark against the real controller binary, with a mosquitto of its own
# on port 1883 when no broker listens there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tolvane-bench
mkdir -p /tmp/.tolvane/controller

listening() { (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; }
broker=
stop_broker() { [[ -z $broker ]] || { kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null || true; }; }
trap stop_broker EXIT
if ! listening; then
  mosquitto -p 1883 >/dev/null 2>&1 &
  broker=$!
  for _ in $(seq 50); do listening && break; sleep 0.1; done
  listening || { echo "mosquitto did not start on port 1883" >&2; exit 1; }
fi
./build/bench/tolvane-bench
