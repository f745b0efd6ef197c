#!/usr/bin/env bash
# Memory of the server at 1,000 and 10,000 devices: the load benchmark's devices and document
# (scripts/lib.sh load_scenario), daemon + private mosquitto + quenwick-sim, one steady run per
# count; goal 20 MB VmRSS at 10,000 devices on the router.
#
#   bench/memory/memory.sh              results in ./run/memory/ (QW_MEMORY_OUT overrides)
#
# Host (QW_MEMORY_BUILD, default build/): the worker's VmRSS and RssAnon after the run, bytes
# per device (10,000 minus 1,000, over 9,000), the tmpfs working copy (RAM outside the RSS) and
# its peak during backups (working copy + WAL + backup staging copy, sampled every 50 ms, a
# backup every 3 s).
# MIPS, when the router build exists (QW_MEMORY_MIPS_BUILD, default build-mips/): the same runs
# with the MIPS daemon under ${QW_TEST_EMULATOR} (default: qemu-mips-static with the cross
# sysroot and the build's QW_CROSS_PREFIX). /proc then shows the emulator, so the daemon logs its
# own heap (QW_HEAP_LOG_SECONDS, glibc's mallinfo2); data and bss come from mips-linux-gnu-size.
# Router estimate = private memory (heap in use, or the whole arena; data, bss) + resident pages
# of the program text and the libraries it needs, bounded by their sizes: the cross-built
# libraries of the prefix, libstdc++/libgcc_s/libc/libm from the cross toolchain's sysroot (glibc: larger than
# the router's musl, so the bound is pessimistic).
# Also the record sizes (quenwick-sizes) on both.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QW_MEMORY_BUILD:-$ROOT/build}
MIPS_BUILD=${QW_MEMORY_MIPS_BUILD:-$ROOT/build-mips}
OUT=${QW_MEMORY_OUT:-$ROOT/run/memory}
HOST_RATE=1000 HOST_SECONDS=15
MIPS_RATE=300 MIPS_SECONDS=40
GOAL=$((20 * 1024 * 1024))
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"

PIDS=()
WORKDIRS=()
SAMPLER=""
cleanup() {
    trap - INT TERM EXIT
    [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null
    SAMPLER=""
    stop_and_remove
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { echo "memory: $*" >&2; }

build_daemon_and_sim "$BUILD"
cmake --build "$BUILD" -j "$(nproc)" --target quenwick-sizes >/dev/null
mkdir -p "$OUT"
TABLE=$OUT/table.txt
: >"$TABLE"
out() { echo "$*" | tee -a "$TABLE"; }

# run LABEL N RATE SECONDS [emulator words...] -- daemon binary
# Leaves in $OUT/LABEL-N/: figures.txt with vmrss, rssanon (kB, the process /proc shows),
# heap (bytes in use), heaparena (arena + mmap), work and peak (bytes in the working directory).
run() {
    local label=$1 n=$2 rate=$3 secs=$4
    shift 4
    local dir=$OUT/$label-$n
    rm -rf "$dir"
    mkdir -p "$dir/uci"
    local udp broker work
    udp=$(free_port DGRAM)
    broker=$(free_port STREAM)
    read -ra SC <<<"$(load_scenario "$n" "$udp" "$broker")"
    "$SIM" "${SC[@]}" --write-config "$dir/ostrand.json" \
        --config-base "$ROOT/examples/ostrand.json" --write-only >/dev/null
    start_broker "$broker" "$dir" "max_queued_messages 100000"
    work=$dir/work
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then # tmpfs, as /var/etc on the router
        work=$(mktemp -d /dev/shm/qwmemory.XXXXXX)
        WORKDIRS+=("$work")
    else
        mkdir -p "$work"
    fi
    QW_STORE_WORKDIR="$work" QW_UCI_CONFDIR="$dir/uci" QW_CTRL_PORT=0 QW_HEAP_LOG_SECONDS=2 \
        QW_STORE_BACKUP_PERIOD=3 QUENWICK_DBG_LEVELS=all=info \
        "$@" -f -V -d 1 -C "$dir/ostrand.json" -D "$dir/mote_db" 2>"$dir/ostrand.log" &
    local pid=$!
    PIDS+=($pid)
    local up=0
    for _ in $(seq 1200); do # 120 s: 10,000 devices under the emulator take a while
        grep -q 'ENTER evloopRun' "$dir/ostrand.log" && up=1 && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [ $up = 1 ] || { say "$label $n: the daemon did not start, see $dir/ostrand.log"; return 1; }
    # Bytes in the working directory, largest seen: working copy, WAL, backup staging copy.
    (
        peak=0
        while :; do
            s=$(find "$work" -maxdepth 1 -type f -printf '%s\n' 2>/dev/null | awk '{t+=$1} END{print t+0}')
            [ "$s" -gt "$peak" ] && peak=$s && echo "$peak" >"$dir/peak"
            sleep 0.05
        done
    ) &
    SAMPLER=$!
    say "$label $n devices: $rate uplinks/s for $secs s"
    set +e
    "$SIM" "${SC[@]}" --rate "$rate" --duration "$secs" --drain-ms 2000 --no-progress \
        --json-out "$dir/sim.json" >"$dir/sim.txt" 2>&1
    set -e
    sleep 4 # a backup and a heap line after the last uplink
    local vmrss rssanon heap arena workbytes peak
    vmrss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
    rssanon=$(sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
    heap=$(sed -n 's/.*heap: \([0-9]*\) bytes in use.*/\1/p' "$dir/ostrand.log" | tail -1)
    arena=$(sed -n 's/.*heap: .*(arena \([0-9]*\), .*mmap \([0-9]*\)).*/\1 \2/p' "$dir/ostrand.log" |
        tail -1 | awk '{print $1 + $2}')
    workbytes=$(find "$work" -maxdepth 1 -type f -name '.mote_db*' ! -name '*.bak' -printf '%s\n' |
        awk '{t+=$1} END{print t+0}')
    kill "$SAMPLER" 2>/dev/null
    wait "$SAMPLER" 2>/dev/null || true
    SAMPLER=""
    peak=$(cat "$dir/peak" 2>/dev/null || echo 0)
    printf 'vmrss %s\nrssanon %s\nheap %s\nheaparena %s\nwork %s\npeak %s\n' "${vmrss:-0}" \
        "${rssanon:-0}" "${heap:-0}" "${arena:-0}" "$workbytes" "$peak" >"$dir/figures.txt"
    grep -h 'app_rx\|uplinks' "$dir/sim.txt" | head -3 >&2 || true
    cleanup
    trap cleanup EXIT
}
fig() { sed -n "s/^$2 //p" "$OUT/$1/figures.txt"; }
mb() { awk "BEGIN{printf \"%.2f MB\", $1/1048576}"; }

# ---- host ----
for n in 1000 10000; do
    run host "$n" $HOST_RATE $HOST_SECONDS "$BUILD/quenwick-ostrand"
done
out "== host ($(uname -m), $BUILD)"
for n in 1000 10000; do
    out "$n devices: worker VmRSS $(fig host-$n vmrss) kB, RssAnon $(fig host-$n rssanon) kB," \
        "heap in use $(mb "$(fig host-$n heap)"); tmpfs working copy $(mb "$(fig host-$n work)")," \
        "peak with backup $(mb "$(fig host-$n peak)")"
done
out "bytes per device (RssAnon): $(((($(fig host-10000 rssanon) - $(fig host-1000 rssanon)) * 1024) / 9000))," \
    "(heap): $((($(fig host-10000 heap) - $(fig host-1000 heap)) / 9000))"
out "record sizes:"
"$BUILD/tools/quenwick-sizes" | sed 's/^/  /' | tee -a "$TABLE"

# ---- MIPS under the emulator ----
if [ ! -x "$MIPS_BUILD/ostrand" ]; then
    out "== MIPS: no router build in $MIPS_BUILD (scripts/cross-mips.sh), skipped"
    exit 0
fi
EMU=${QW_TEST_EMULATOR:-}
if [ -z "$EMU" ]; then
    prefix=$(sed -n 's/^QW_CROSS_PREFIX:[A-Z]*=//p' "$MIPS_BUILD/CMakeCache.txt")
    EMU="qemu-mips-static -L /usr/mips-linux-gnu -E LD_LIBRARY_PATH=$prefix/lib"
fi
prefix=$(echo "$EMU" | sed -n 's/.*LD_LIBRARY_PATH=\([^ ]*\)\/lib.*/\1/p')
read -ra EMU_ARGS <<<"$EMU"
ln -sf ostrand "$MIPS_BUILD/quenwick-ostrand"
for n in 1000 10000; do
    run mips "$n" $MIPS_RATE $MIPS_SECONDS "${EMU_ARGS[@]}" "$MIPS_BUILD/quenwick-ostrand"
done
read -r text data bss _ < <(mips-linux-gnu-size "$MIPS_BUILD/ostrand" | tail -1)
out "== MIPS ($MIPS_BUILD, under $EMU)"
for n in 1000 10000; do
    out "$n devices: heap in use $(mb "$(fig mips-$n heap)"), arena + mmap $(mb "$(fig mips-$n heaparena)");" \
        "tmpfs working copy $(mb "$(fig mips-$n work)"), peak with backup $(mb "$(fig mips-$n peak)")"
done
out "bytes per device (heap): $((($(fig mips-10000 heap) - $(fig mips-1000 heap)) / 9000))"
out "ostrand: text $text, data $data, bss $bss bytes"
# Libraries the program needs: the prefix's, else the cross toolchain's sysroot.
libs=0
for lib in $(mips-linux-gnu-readelf -d "$MIPS_BUILD/ostrand" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    f=""
    for d in "$prefix/lib" /usr/mips-linux-gnu/lib; do
        [ -e "$d/$lib" ] && f=$d/$lib && break
    done
    [ -n "$f" ] || { out "  $lib: not found"; continue; }
    s=$(stat -L -c %s "$f")
    libs=$((libs + s))
    out "  $lib: $s bytes ($f)"
done
# Private memory: the heap in use (lower bound) or the whole arena with its free chunks (upper
# bound: glibc keeps them; musl's allocator, the router's, returns freed pages sooner).
shared=$((text + libs))
low=$(($(fig mips-10000 heap) + data + bss + shared))
high=$(($(fig mips-10000 heaparena) + data + bss + shared))
verdict() { [ "$1" -le $GOAL ] && echo "within" || echo "ABOVE"; }
out "router estimate at 10,000 devices: heap in use $(mb "$(fig mips-10000 heap)") + data and bss" \
    "$(mb $((data + bss))) + program text $(mb "$text") + libraries $(mb $libs) (bound: file sizes)" \
    "= $(mb $low), $(verdict $low) the 20 MB goal; with the whole heap arena" \
    "$(mb "$(fig mips-10000 heaparena)") instead: $(mb $high), $(verdict $high) the goal"
out "record sizes (MIPS):"
if [ ! -x "$MIPS_BUILD/tools/quenwick-sizes" ]; then
    cmake --build "$MIPS_BUILD" --target quenwick-sizes >/dev/null
fi
"${EMU_ARGS[@]}" "$MIPS_BUILD/tools/quenwick-sizes" | sed 's/^/  /' | tee -a "$TABLE"
