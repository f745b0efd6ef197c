#!/usr/bin/env bash
# Soak run: the daemon (supervised, as in service) + a private mosquitto + quenwick-sim at a
# steady uplink rate for a long time, sampling the worker's and the supervisor's RSS and open
# descriptors. Ends with a table over time and a verdict on whether either grows.
#
#   bench/soak/soak.sh [--minutes M] [--rate R] [--devices N] [--interval S]
#       defaults: 30 minutes, 200 uplinks/s, 1,000 devices, a sample every 10 s
#
# Results in ./run/soak/ (QW_SOAK_OUT overrides): samples.csv, sim.txt, summary.txt. Everything
# binds to 127.0.0.1 on free ports; QW_SOAK_BUILD names the build directory (./build).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QW_SOAK_BUILD:-$ROOT/build}
OUT=${QW_SOAK_OUT:-$ROOT/run/soak}
MINUTES=30
RATE=200
DEVICES=1000
INTERVAL=10
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
while [ $# -gt 0 ]; do
    case $1 in
    --minutes) MINUTES=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --devices) DEVICES=$2; shift 2 ;;
    --interval) INTERVAL=$2; shift 2 ;;
    *) sed -n '2,9p' "$0"; exit 2 ;;
    esac
done

PIDS=()
SUPERVISOR=""
cleanup() {
    trap - INT TERM EXIT
    if [ -n "$SUPERVISOR" ]; then
        kill "$SUPERVISOR" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$SUPERVISOR" 2>/dev/null || break
            sleep 0.1
        done
        SUPERVISOR=""
    fi
    stop_pids
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { echo "soak: $*"; }

if [ -z "${QW_SOAK_BUILD:-}" ]; then
    build_daemon_and_sim "$BUILD"
else
    SIM="$BUILD/tools/sim/quenwick-sim"
    DAEMON="$BUILD/quenwick-ostrand"
fi
rm -rf "$OUT"
mkdir -p "$OUT/uci"

udp=$(free_port DGRAM)
broker=$(free_port STREAM)

# 10 % OTAA class A with confirmed uplinks, 80 % ABP class A, 10 % ABP class C; the
# application answers every 20th uplink of a device.
otaa=$((DEVICES / 10))
classc=$((DEVICES / 10))
abp=$((DEVICES - otaa - classc))
SC=(--server "127.0.0.1:$udp" --mqtt "127.0.0.1:$broker" --gateways 8 --max-gw-per-uplink 3
    --devices "$otaa:otaa:A:conf:10:12" --devices "$abp:abp:A:unconf:10:12"
    --devices "$classc:abp:C:unconf:11:12" --join-rate 200 --min-gap-ms 500
    --downlink-every 20)
"$SIM" "${SC[@]}" --write-config "$OUT/ostrand.json" --config-base "$ROOT/examples/ostrand.json" \
    --write-only

start_broker "$broker" "$OUT" "max_queued_messages 100000" || true

# Supervised, as in service: the daemon detaches and its PID file names the supervisor.
QW_STORE_WORKDIR="$OUT" QW_UCI_CONFDIR="$OUT/uci" \
    "$DAEMON" -V -d 0 -C "$OUT/ostrand.json" -D "$OUT/mote_db" -P "$OUT/ostrand.pid" \
    >"$OUT/ostrand.log" 2>&1
for _ in $(seq 100); do
    [ -s "$OUT/ostrand.pid" ] && break
    sleep 0.05
done
SUPERVISOR=$(cat "$OUT/ostrand.pid")

status() { # pid field -> value of /proc/pid/status (kB), or 0
    awk -v f="$2:" '$1 == f { print $2; found = 1 } END { if (!found) print 0 }' \
        "/proc/$1/status" 2>/dev/null || echo 0
}
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

SECONDS_TOTAL=$((MINUTES * 60))
say "$DEVICES devices, $RATE uplinks/s for $MINUTES min, a sample every $INTERVAL s"
"$SIM" "${SC[@]}" --rate "$RATE" --duration "$SECONDS_TOTAL" --drain-ms 3000 --no-progress \
    --json-out "$OUT/sim.json" >"$OUT/sim.txt" 2>&1 &
SIMPID=$!
PIDS+=($SIMPID)

echo "seconds,worker_pid,worker_rss_kb,worker_fds,supervisor_rss_kb,supervisor_fds" \
    >"$OUT/samples.csv"
start=$(date +%s)
while kill -0 "$SIMPID" 2>/dev/null; do
    worker=$(pgrep -P "$SUPERVISOR" | head -1 || true)
    if [ -n "$worker" ]; then
        echo "$(($(date +%s) - start)),$worker,$(status "$worker" VmRSS),$(fds "$worker")," \
            "$(status "$SUPERVISOR" VmRSS),$(fds "$SUPERVISOR")" | tr -d ' ' >>"$OUT/samples.csv"
    fi
    for _ in $(seq "$INTERVAL"); do
        kill -0 "$SIMPID" 2>/dev/null || break
        sleep 1
    done
done
set +e
wait "$SIMPID"
simrc=$?
set -e
cleanup
trap cleanup EXIT

python3 "$ROOT/bench/soak/summary.py" "$OUT/samples.csv" "$OUT/sim.json" "$simrc" \
    | tee "$OUT/summary.txt"
