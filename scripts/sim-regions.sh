#!/usr/bin/env bash
# The per-plan end-to-end run for all nine band plans: for each, the daemon in server mode, a
# private mosquitto and quenwick-sim --region NAME (OTAA and ABP, class A and C, confirmed
# traffic), about 12 s per plan. ctest runs one plan per family (US915, AS923).
#
#   scripts/sim-regions.sh [build-dir]      (default build/)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
cmake --build "$BUILD" -j"$(nproc)" --target sim_region_tests quenwick-sim ostrand >/dev/null
QW_SIM_ALL_REGIONS=1 "$BUILD/tests/sim/sim_region_tests"
