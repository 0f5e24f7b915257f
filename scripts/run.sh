#!/usr/bin/env bash
# Sets up the machine, builds the controller and runs it in the foreground, with a
# local mosquitto on port 1883 when no broker listens there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tolvane-controller
# The socket directory, as the appliance makes it at boot: a level that another user
# made or replaced with a link would let them put a listener of their own at a
# socket's path.
for dir in /tmp/.tolvane /tmp/.tolvane/controller; do
  [[ -e $dir || -L $dir ]] || mkdir -m 0755 "$dir"
  owner=$(stat -c %u "$dir")
  if [[ -L $dir || ! -d $dir ]] || [[ $owner != "$(id -u)" && $owner != 0 ]]; then
    echo "$dir is not a directory of this user's or root's: remove it first" >&2
    exit 1
  fi
done
if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  mosquitto -p 1883 -d
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
fi
exec ./build/tolvane-controller
