#!/usr/bin/env bash
# Batch provisioning during traffic: the daemon (server mode), a private mosquitto and
# quenwick-sim (class A devices whose uplinks the application answers) run twice for the same
# time; in the second run a 1000-device ABP batch is sent through quenwick-ctl halfway. Prints,
# for both runs, the class A downlinks that reached the gateway less than 500 ms before RX1
# ("late"); and for the batch its time per device and its longest loop pause (the daemon's own
# figures: checks and UCI run in one loop pass, the devices are created in slices of later
# passes), the reply time seen by quenwick-ctl, and the load average (other work on the
# machine moves the figures).
#
#   bench/control/batch.sh [seconds]      (default 12; output in ./run/bench-control/)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QW_BENCH_BUILD:-$ROOT/build}
OUT=${QW_BENCH_OUT:-$ROOT/run/bench-control}
SECONDS_RUN=${1:-12}
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
PIDS=()
trap stop_pids EXIT
build_daemon_and_sim "$BUILD"
cmake --build "$BUILD" --target quenwick-ctl >/dev/null
CTL="$BUILD/tools/ctl/quenwick-ctl"
mkdir -p "$OUT"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

run() {
    local name=$1 batch=$2
    local dir="$OUT/$name"
    rm -rf "$dir"
    mkdir -p "$dir/uci"
    local udp broker ctl
    udp=$(free_port DGRAM)
    broker=$(free_port STREAM)
    ctl=$(free_port STREAM)
    local sc=(--server "127.0.0.1:$udp" --mqtt "127.0.0.1:$broker" --gateways 2
        --max-gw-per-uplink 2 --devices "300:abp:A:conf:10:12" --min-gap-ms 500
        --downlink-every 5)
    "$SIM" "${sc[@]}" --write-config "$dir/ostrand.json" \
        --config-base "$ROOT/examples/ostrand.json" --write-only
    printf "config app '1'\n\toption name 'bench'\n" >"$dir/uci/quenwick"
    start_broker "$broker" "$dir"
    QW_CTRL_PORT=$ctl QW_STORE_WORKDIR="$dir" QW_UCI_CONFDIR="$dir/uci" \
        "$DAEMON" -f -V -d 1 -C "$dir/ostrand.json" -D "$dir/mote_db" 2>"$dir/ostrand.log" &
    PIDS+=($!)
    sleep 1
    local client=""
    if [ "$batch" = 1 ]; then
        (
            sleep $((SECONDS_RUN / 2))
            printf 'AppsKey=00112233445566778899aabbccddeeff\nNwksKey=00112233445566778899aabbccddeef0\n' |
                /usr/bin/time -f "%e" -o "$dir/ctl.time" "$CTL" --port "$ctl" --timeout 30 provision \
                    --app 1 --start-eui 70b3d5ff00000000 --count 1000 --abp \
                    --start-addr 28000000 --keys-file - >"$dir/ctl.out" 2>&1
        ) &
        client=$!
    fi
    "$SIM" "${sc[@]}" --rate 100 --duration "$SECONDS_RUN" --json-out "$dir/sim.json" \
        --drain-ms 2000 --no-progress >"$dir/sim.txt" || true
    if [ -n "$client" ]; then
        wait "$client" || true # not the daemon and the broker: they run until stopped
    fi
    stop_pids
}

run plain 0
run batch 1
share() {
    python3 -c "
import json,sys; r=json.load(open(sys.argv[1]))
late = r['class_a'] - r['early500']
print('%d of %d late (%.4f), sim result %s' % (late, r['class_a'], late/max(r['class_a'],1), 'PASS' if r['errors'] == 0 else 'FAIL'))" "$1"
}
echo "class A downlinks < 500 ms before RX1, without batch: $(share "$OUT/plain/sim.json")"
echo "class A downlinks < 500 ms before RX1, with batch:    $(share "$OUT/batch/sim.json")"
line=$(grep -o 'NsBatchAddDevice: .*' "$OUT/batch/ostrand.log" | tail -1)
echo "batch: ${line:-no batch line (see $OUT/batch/ctl.out)}"
python3 - "$line" "$(cat "$OUT/batch/ctl.time" 2>/dev/null || echo 0)" <<'PY'
import re, sys
m = re.search(r'(\d+) of (\d+) devices created \(checks (\d+) us, UCI (\d+) us, '
              r'creation (\d+) us in (\d+) slices, longest (\d+) us\)', sys.argv[1])
if m:
    n = int(m.group(2)) or 1
    checks, uci, create, slices, longest = (int(m.group(i)) for i in (3, 4, 5, 6, 7))
    print("time per device: %.1f us (checks %.1f, UCI %.1f, creation %.1f)"
          % ((checks + uci + create) / n, checks / n, uci / n, create / n))
    print("longest loop pause: %.1f ms (checks and UCI %.1f ms; %d creation slices, longest %.1f ms)"
          % (max(checks + uci, longest) / 1000.0, (checks + uci) / 1000.0, slices, longest / 1000.0))
    print("reply seen by quenwick-ctl after %s s" % sys.argv[2])
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
