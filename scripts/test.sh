#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: a normal build
# (build/), the router build (build-mips/, big-endian MIPS, -Os, run under qemu by
# scripts/cross-mips.sh; SKIP_CROSS=1 skips it) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build (build-asan/); after the first, every fuzz target runs briefly (FUZZ_SECONDS, default 10;
# SKIP_FUZZ=1 skips it). With SKIP_CROSS=1 the host's size-optimised build (build-minsize/) is
# built instead, without its tests. Warnings are errors in all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

build_only() {
    local dir=$1
    shift
    echo "=== $dir: configure and build"
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

run_build() {
    build_only "$@"
    echo "=== $1: tests"
    (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_SANITIZE=OFF -DQW_WERROR=ON
# A short smoke run of every fuzz target on its seeds (scripts/fuzz.sh runs them longer).
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
fi
# The router stage: its tests read the vectors the first build's tests wrote (build/vectors).
# It is the router's MinSizeRel build; without it the host builds MinSizeRel instead.
if [ "${SKIP_CROSS:-0}" != 1 ]; then
    bash scripts/cross-mips.sh
else
    build_only build-minsize -DCMAKE_BUILD_TYPE=MinSizeRel -DQW_SANITIZE=OFF -DQW_WERROR=ON
fi
run_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_SANITIZE=ON -DQW_WERROR=ON
