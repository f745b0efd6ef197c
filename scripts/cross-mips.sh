#!/usr/bin/env bash
# The router stage: the tree cross-built for big-endian MIPS (cmake/toolchain-mips-linux-gnu.cmake,
# MinSizeRel as on the router) into build-mips/, its test suite run under qemu-mips-static, then
# package/check.sh on the result when that script exists. Tests that compare with OpenSSL read the
# host build's vector files: run the host build's tests first (scripts/test.sh does).
# Settings: QW_CROSS_CACHE (outside libraries, see scripts/cross-deps.sh), QW_HOST_BUILD (host
# build directory whose vectors/ the target reads, default build), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
start=$(date +%s)
JOBS=${JOBS:-$(nproc)}
BUILD=build-mips
HOST_BUILD=${QW_HOST_BUILD:-build}
VECTORS=$ROOT/$HOST_BUILD/vectors

bash scripts/install-deps.sh
prefix=$(bash scripts/cross-deps.sh | tail -1)
echo "=== cross-mips: outside libraries in $prefix ($(( $(date +%s) - start )) s)"

if [ ! -s "$VECTORS/lwref.txt" ]; then
    echo "cross-mips: no reference vectors in $VECTORS: run the host build's tests first" \
         "(ctest --test-dir $HOST_BUILD), or set QW_HOST_BUILD" >&2
    exit 1
fi

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "=== $BUILD: configure and build"
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mips-linux-gnu.cmake" \
      -DQW_CROSS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel -DQW_WERROR=ON \
      -DQW_TEST_VECTORS_DIR="$VECTORS" "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
built=$(date +%s)

echo "=== $BUILD: tests under qemu-mips-static"
# Test programs start under the emulator (CMAKE_CROSSCOMPILING_EMULATOR) and start the daemon,
# the simulator, confgen and the control client under it too; mosquitto, the HTTP servers and
# the shell run natively. Tests the target cannot run skip with their reason (README).
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300) | tee "$BUILD/ctest.log"
grep -E '\*\*\*Skipped|Not Run' "$BUILD/ctest.log" || true

# Rows the router writes read back on the host as the host-written fixture does.
echo "=== $BUILD: rows written under qemu read on the host"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
QW_STORE_EXPORT=$tmp/mote_db.mips qemu-mips-static -L /usr/mips-linux-gnu \
    -E LD_LIBRARY_PATH="$prefix/lib" "$BUILD/tests/store/test_store" \
    --gtest_filter=StoreMoved.RowWrittenHereReadsAsTheFixture >"$tmp/log" 2>&1 || {
    cat "$tmp/log"
    exit 1
}
diff <(sqlite3 "$tmp/mote_db.mips" 'SELECT * FROM moteTable') \
     <(sqlite3 -readonly tests/store/fixtures/mote_db.x86_64 'SELECT * FROM moteTable')
echo "identical"

if [ -f package/check.sh ]; then
    echo "=== package/check.sh $BUILD"
    bash package/check.sh "$BUILD"
fi
end=$(date +%s)
echo "cross-mips: done in $(( end - start )) s (build $(( built - start )) s, tests $(( end - built )) s)"
