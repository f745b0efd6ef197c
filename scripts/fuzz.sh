#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan+UBSan) in build-fuzz/ and runs each for a while.
#   bash scripts/fuzz.sh [seconds-per-target] [target-name...]
# Seeds come from fuzz/<target>/corpus; new inputs go to build-fuzz/corpus/<target>, so the
# seed folders stay as committed; a dictionary fuzz/<target>/<target>.dict is passed when
# present. Findings (crash-*, leak-*, timeout-*) land in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

SECONDS_PER_TARGET=${1:-60}
shift || true
JOBS=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQW_FUZZ=ON -DQW_SANITIZE=ON -DQW_TESTS=OFF -DQW_WERROR=ON >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for d in fuzz/*/; do
        t=$(basename "$d")
        [ -f "$d/fuzz_$t.cpp" ] && targets+=("$t")
    done
fi

cmake --build build-fuzz -j "$JOBS" --target $(printf 'fuzz_%s ' "${targets[@]}")

mkdir -p build-fuzz/findings
failed=0
for t in "${targets[@]}"; do
    corpus=build-fuzz/corpus/$t
    mkdir -p "$corpus"
    dict=()
    [ -f "fuzz/$t/$t.dict" ] && dict=(-dict="fuzz/$t/$t.dict")
    echo "=== fuzz_$t: ${SECONDS_PER_TARGET}s"
    if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
        "build-fuzz/fuzz/fuzz_$t" "$corpus" "fuzz/$t/corpus" "${dict[@]}" \
        -max_total_time="$SECONDS_PER_TARGET" -max_len=65535 -timeout=10 \
        -artifact_prefix=build-fuzz/findings/"$t"- -print_final_stats=1 \
        > "build-fuzz/fuzz_$t.log" 2>&1; then
        echo "fuzz_$t FAILED:"
        tail -40 "build-fuzz/fuzz_$t.log"
        failed=1
    else
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build-fuzz/fuzz_$t.log" | tail -2 || true
    fi
done
exit $failed
