#!/usr/bin/env bash
# Load benchmark: daemon (server mode) + private mosquitto + quenwick-sim (gateways, devices and
# the MQTT application that receives every message) at rising uplink rates, for 1,000 and
# 10,000 devices; then a callgrind run for instructions per uplink.
#
#   bench/load/load.sh [--quick]        results in ./run/bench/ (QW_BENCH_OUT overrides)
#
# Writes table.txt (the figures), results-<devices>.json (per-step raw figures), load.png
# (latency and deadline share against rate; needs python3-matplotlib) and callgrind.txt.
# Everything binds to 127.0.0.1 on free ports; every loop is bounded by its step plan.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QW_BENCH_BUILD:-$ROOT/build}
OUT=${QW_BENCH_OUT:-$ROOT/run/bench}
QUICK=0
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
[ "${1:-}" = "--quick" ] && QUICK=1

STEP_SECONDS=10
RATES_1K="200,500,1000,1900"
RATES_10K="1000,2000,5000,10000,15000,19000"
if [ $QUICK = 1 ]; then
    STEP_SECONDS=4
    RATES_1K="200,1000"
    RATES_10K="2000,10000"
fi

PIDS=()
WORKDIRS=()
cleanup() {
    trap - INT TERM EXIT
    stop_and_remove
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { echo "bench: $*"; }

build_daemon_and_sim "$BUILD"
mkdir -p "$OUT"

# The devices of a run of N: scripts/lib.sh's load_scenario.
scenario() { load_scenario "$@"; }

# Starts the daemon (optionally under a wrapper); sets WORKER to the worker's pid.
start_daemon() {
    local dir=$1
    shift
    rm -f "$dir"/mote_db* "$dir"/.mote_db*
    mkdir -p "$dir/uci"
    # The working copy of the session store lives in RAM on the router (/var/etc is a tmpfs):
    # a tmpfs here too when there is one, so disk writeback does not enter the figures.
    local work="$dir"
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        work=$(mktemp -d /dev/shm/qwbench.XXXXXX)
        WORKDIRS+=("$work")
    fi
    QW_STORE_WORKDIR="$work" QW_UCI_CONFDIR="$dir/uci" QUENWICK_DBG_LEVELS=db=info \
        "$@" "$DAEMON" -f -V -d 0 -C "$dir/ostrand.json" -D "$dir/mote_db" -P "$dir/ostrand.pid" \
        2>"$dir/ostrand.log" >&2 &
    local sup=$!
    PIDS+=($sup)
    # With -f the process is its own worker; a supervisor would fork one within a moment.
    WORKER=""
    for _ in $(seq 20); do
        WORKER=$(pgrep -P "$sup" | head -1 || true)
        [ -n "$WORKER" ] && break
        sleep 0.05
    done
    WORKER=${WORKER:-$sup}
}

: >"$OUT/journal.txt"
for n in 1000 10000; do
    dir="$OUT/d$n"
    mkdir -p "$dir"
    udp=$(free_port DGRAM)
    broker=$(free_port STREAM)
    read -ra SC <<<"$(scenario "$n" "$udp" "$broker")"
    rates=$RATES_1K
    [ "$n" = 10000 ] && rates=$RATES_10K
    say "$n devices, rates $rates per second, $STEP_SECONDS s each"
    "$SIM" "${SC[@]}" --write-config "$dir/ostrand.json" \
        --config-base "$ROOT/examples/ostrand.json" --write-only
    start_broker "$broker" "$dir" "max_queued_messages 100000"
    start_daemon "$dir"
    t0=$(date +%s)
    set +e
    "$SIM" "${SC[@]}" --rates "$rates" --step-seconds "$STEP_SECONDS" --daemon-pid "$WORKER" \
        --json-out "$OUT/results-$n.json" --drain-ms 2000 | tee "$dir/sim.txt"
    set -e
    cleanup
    trap cleanup EXIT
    # Session journal on flash: the daemon's closing line holds its totals.
    j=$(sed -n 's/.*journal \([0-9]*\) records, \([0-9]*\) writes, \([0-9]*\) syncs.*/\1 \2 \3/p' \
        "$dir/ostrand.log" | tail -1)
    if [ -n "$j" ]; then
        read -r jr jw js <<<"$j"
        secs=$(($(date +%s) - t0))
        echo "$n devices: journal $jr records, $jw writes, $js fdatasyncs in $secs s" \
            "($(awk "BEGIN{printf \"%.1f\", $jw/$secs}") writes/s," \
            "$(awk "BEGIN{printf \"%.1f\", $js/$secs}") fdatasyncs/s)" | tee -a "$OUT/journal.txt"
    fi
done

# Instructions per uplink: two callgrind runs of different length at a rate the daemon keeps up
# with under valgrind; the difference removes start-up costs, and the count divides by the
# uplinks that reached MQTT.
: >"$OUT/callgrind.txt"
if command -v valgrind >/dev/null; then
    dir="$OUT/callgrind"
    mkdir -p "$dir"
    for secs in 5 20; do
        rm -f "$dir"/callgrind.out.*
        udp=$(free_port DGRAM)
        broker=$(free_port STREAM)
        SC=(--server "127.0.0.1:$udp" --mqtt "127.0.0.1:$broker" --gateways 2
            --max-gw-per-uplink 2 --abp 200 --min-gap-ms 500)
        "$SIM" "${SC[@]}" --write-config "$dir/ostrand.json" \
            --config-base "$ROOT/examples/ostrand.json" --write-only
        start_broker "$broker" "$dir" "max_queued_messages 100000"
        start_daemon "$dir" valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out.%p"
        sleep 3 # valgrind start-up
        set +e
        "$SIM" "${SC[@]}" --rate 40 --duration "$secs" --json-out "$dir/sim-$secs.json" \
            --drain-ms 3000 --no-progress >"$dir/sim-$secs.txt"
        set -e
        cleanup
        trap cleanup EXIT
        ir=0
        for f in "$dir"/callgrind.out.*; do
            v=$(sed -n 's/^summary: *//p;s/^totals: *//p' "$f" | head -1)
            [ -n "$v" ] && [ "$v" -gt "$ir" ] && ir=$v
        done
        up=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['app_rx'])" "$dir/sim-$secs.json")
        echo "$secs $ir $up" >>"$OUT/callgrind.txt"
    done
else
    echo "valgrind missing" >"$OUT/callgrind.txt"
fi

# Debian's interpreter carries python3-matplotlib; a python3 earlier on PATH may not.
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
"$PY" "$ROOT/bench/load/report.py" "$OUT"
cat "$OUT/journal.txt" >>"$OUT/table.txt"
