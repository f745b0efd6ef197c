#!/usr/bin/env bash
# LPTP throughput and memory. For 1, 100 and 1000 devices the daemon (server mode), a private
# mosquitto and quenwick-sim run three times:
#   lptp        class C LPTP devices, one 1024-byte message up (LTYPE 0, fragments of 202 bytes
#               in 207-byte frames at DR5, one every GAP ms) and one 1024-byte message down
#               (fragments of 40 bytes in 46-byte confirmed downlinks, each acknowledged by an
#               uplink ACK_MS after it came);
#   plain-up    the uplink reference: the same devices sending plain 207-byte uplinks every
#               GAP ms;
#   plain-down  the downlink reference: plain uplinks at the pace of the LPTP run's ACK uplinks
#               (its measured time per downlink fragment), each answered with a 46-byte
#               confirmed downlink that the next uplink acknowledges.
# Prints application bytes/s per device and in total, up and down, LPTP against the
# references, and the daemon's peak RSS (VmHWM) in the LPTP run (one message each way in flight
# on every device) against the plain-down run, per device; plus the load average (other work on
# the machine moves the figures).
#
#   bench/lptp/lptp.sh [device counts]     (default "1 100 1000"; output in ./run/bench-lptp/)
#   QW_LPTP_GAP_MS (2000), QW_LPTP_ACK_MS (GAP - 250), QW_LPTP_PLAIN_SECONDS (20),
#   QW_BENCH_BUILD (build directory, default ./build)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QW_BENCH_BUILD:-$ROOT/build}
OUT=${QW_BENCH_OUT:-$ROOT/run/bench-lptp}
COUNTS=${1:-"1 100 1000"}
GAP=${QW_LPTP_GAP_MS:-2000}
ACK=${QW_LPTP_ACK_MS:-$((GAP - 250))}
PLAIN_SECONDS=${QW_LPTP_PLAIN_SECONDS:-20}
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
PIDS=()
trap stop_pids EXIT
build_daemon_and_sim "$BUILD"
mkdir -p "$OUT"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# run NAME N SIM-ARGS...: one daemon and one simulator run; leaves sim.txt and hwm.kb in the
# run's directory.
run() {
    local name=$1 n=$2
    shift 2
    local dir="$OUT/$name-$n"
    rm -rf "$dir"
    mkdir -p "$dir/uci"
    local udp broker gap=$GAP
    udp=$(free_port DGRAM)
    broker=$(free_port STREAM)
    if [ "${1:-}" = --gap ]; then
        gap=$2
        shift 2
    fi
    local rate=$(((n * 1500 + gap - 1) / gap + 5)) # above what the devices' gaps allow
    local sc=(--server "127.0.0.1:$udp" --mqtt "127.0.0.1:$broker" --gateways 1
        --max-gw-per-uplink 1 --min-gap-ms "$gap" --rate "$rate" --drain-ms 3000 --no-progress
        "$@")
    "$SIM" "${sc[@]}" --write-config "$dir/ostrand.json" \
        --config-base "$ROOT/examples/ostrand.json" --write-only
    start_broker "$broker" "$dir" "max_queued_messages 100000"
    local work="$dir"
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        work=$(mktemp -d /dev/shm/qwlptp.XXXXXX)
    fi
    QW_STORE_WORKDIR="$work" QW_UCI_CONFDIR="$dir/uci" QUENWICK_DBG_LEVELS=all=ERR \
        "$DAEMON" -f -V -d 0 -C "$dir/ostrand.json" -D "$dir/mote_db" 2>"$dir/ostrand.log" &
    local daemon=$!
    PIDS+=($daemon)
    sleep 1
    "$SIM" "${sc[@]}" --json-out "$dir/sim.json" >"$dir/sim.txt" 2>&1 || true
    awk '/VmHWM/ {print $2}' "/proc/$daemon/status" >"$dir/hwm.kb"
    stop_pids
    [ "$work" != "$dir" ] && rm -rf "$work"
    return 0
}

for n in $COUNTS; do
    echo "== $n devices (gap $GAP ms, ACK after $ACK ms)"
    run lptp "$n" --lptp "$n:abp:C:0:1024:1024:$ACK" --uplinks 1 --expect-all
    # The LPTP run's time per downlink fragment paces the downlink reference's uplinks.
    cycle=$(python3 -c "
import re, sys
m = re.search(r'LPTP downlink bytes/s per device\s+([0-9.]+)', open(sys.argv[1]).read())
v = float(m.group(1)) if m else 0
print(int(1024 / v / 26 * 1000) if v > 0 else $GAP)" "$OUT/lptp-$n/sim.txt")
    run plain-up "$n" --devices "$n:abp:C:unconf:10:207" --duration "$PLAIN_SECONDS"
    run plain-down "$n" --gap "$cycle" --devices "$n:abp:C:unconf:10:207:46" \
        --downlink-every 1 --confirmed-downlinks --duration "$PLAIN_SECONDS"
    python3 - "$OUT" "$n" "$PLAIN_SECONDS" "$cycle" <<'PY'
import json, re, sys
out, n, secs, cycle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
def read(name):
    return open("%s/%s-%d/%s" % (out, name, n, "sim.txt")).read()
def fig(name, t):
    m = re.search(re.escape(name) + r"\s+([0-9.]+)(?:/([0-9]+))?", t)
    return (float(m.group(1)), m.group(2)) if m else (0.0, None)
def hwm(name):
    try:
        return int(open("%s/%s-%d/hwm.kb" % (out, name, n)).read().strip() or 0)
    except (OSError, ValueError):
        return 0
lp = read("lptp")
up_got, up_sent = fig("LPTP uplink messages got/sent", lp)
dn_got, dn_sent = fig("LPTP downlink messages got/sent", lp)
fails = fig("ERR LPTP failures", lp)[0]
up_tot, up_dev = fig("LPTP uplink bytes/s (total)", lp)[0], fig("LPTP uplink bytes/s per device", lp)[0]
dn_tot, dn_dev = fig("LPTP downlink bytes/s (total)", lp)[0], fig("LPTP downlink bytes/s per device", lp)[0]
ref_up_tot = fig("MQTT rx messages (checked)", read("plain-up"))[0] * 207 / secs
ref_dn_tot = fig("app downlinks received/sent", read("plain-down"))[0] * 46 / secs
ref_up_dev, ref_dn_dev = ref_up_tot / n, ref_dn_tot / n
print("LPTP messages up %d/%s, down %d/%s, failures %d; simulator result %s" % (
    up_got, up_sent, dn_got, dn_sent, fails, "PASS" if "result: PASS" in lp else "FAIL"))
print("%-24s %14s %14s %14s %14s" % ("bytes/s", "up per device", "up total", "down per dev.", "down total"))
print("%-24s %14.1f %14.1f %14.1f %14.1f" % ("LPTP", up_dev, up_tot, dn_dev, dn_tot))
print("%-24s %14.1f %14.1f %14.1f %14.1f" % ("plain (down: gap %s ms)" % cycle, ref_up_dev,
                                              ref_up_tot, ref_dn_dev, ref_dn_tot))
r = lambda a, b: a / b if b else 0.0
print("LPTP / plain per device: up %.2f (goal >= 0.85), down %.2f (goal >= 0.8)" % (
    r(up_dev, ref_up_dev), r(dn_dev, ref_dn_dev)))
print("daemon peak RSS: LPTP %d kB, plain-down %d kB: %.2f KiB per device above plain (goal <= 2.5)"
      % (hwm("lptp"), hwm("plain-down"), (hwm("lptp") - hwm("plain-down")) / n))
PY
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
