#!/usr/bin/env bash
# The main job: installs what is missing, builds, and starts the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/ostrand ]; then
    echo "the daemon is not built yet" >&2
    exit 1
fi
exec build/ostrand -V "$@"
