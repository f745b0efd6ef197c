#!/usr/bin/env bash
# Long form of the power-cut test: the real daemon under load (quenwick-sim, private mosquitto)
# is cut 20 times at random moments (supervisor, worker and backup child SIGKILLed, the RAM
# working directory deleted) and started again; every device must be served again without a
# new join, no downlink counter may be used twice, and captured frames must be refused.
#   bash scripts/powercut.sh [cuts] [build-dir]      (defaults: 20, build)
set -euo pipefail
cd "$(dirname "$0")/.."
CUTS=${1:-20}
BUILD=${2:-build}
if [ ! -x "$BUILD/tests/robust/robust_powercut" ]; then
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_WERROR=ON >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target robust_powercut
fi
QW_POWERCUT_CUTS=$CUTS "$BUILD/tests/robust/robust_powercut"
