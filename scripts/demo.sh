#!/usr/bin/env bash
# Demo: a private mosquitto on loopback, the daemon in server mode and quenwick-sim with a few
# gateways and devices that join and send. Application messages are printed as they arrive on
# MQTT, and a downlink is published back. Ctrl-C stops everything this script started.
#
#   scripts/demo.sh [--keep]     --keep: leave broker and daemon running until Ctrl-C
#
# Working files (configuration, database, logs) go to ./run/ (QW_DEMO_RUN overrides it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN=${QW_DEMO_RUN:-$ROOT/run}
BUILD=${QW_DEMO_BUILD:-$ROOT/build}
KEEP=0
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"
[ "${1:-}" = "--keep" ] && KEEP=1

PIDS=()
cleanup() {
    trap - INT TERM EXIT
    # Newest first: simulator and subscriber, then the daemon, then the broker.
    stop_pids
    echo "demo: stopped (logs in $RUN)"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\033[1mdemo:\033[0m %s\n' "$*"; }

# 1. Packages and build.
if ! command -v cmake >/dev/null || ! command -v mosquitto_sub >/dev/null ||
    ! [ -x /usr/sbin/mosquitto ] || ! command -v python3 >/dev/null; then
    say "installing missing packages"
    bash "$ROOT/scripts/install-deps.sh"
fi
say "building (build directory $BUILD)"
build_daemon_and_sim "$BUILD"

# 2. Fresh working directory and two free loopback ports.
mkdir -p "$RUN/uci"
rm -f "$RUN"/mote_db* "$RUN"/.mote_db* "$RUN"/*.log
BROKER_PORT=$(free_port STREAM)
UDP_PORT=$(free_port DGRAM)

# Two OTAA sensors (class A, one with confirmed uplinks), an OTAA class C actuator and an ABP
# meter; three gateways, each uplink heard by one or two of them.
SCENARIO=(--server "127.0.0.1:$UDP_PORT" --mqtt "127.0.0.1:$BROKER_PORT"
    --gateways 3 --max-gw-per-uplink 2
    --devices 1:otaa:A:unconf:10:12 --devices 1:otaa:A:conf:10:8
    --devices 1:otaa:C:unconf:11:4 --devices 1:abp:A:unconf:12:6
    --uplinks 5 --rate 1.2 --downlink-every 2 --confirmed-downlinks --expect-all)

say "configuration $RUN/ostrand.json (examples/ostrand.json with this run's ports and devices)"
"$SIM" "${SCENARIO[@]}" --write-config "$RUN/ostrand.json" \
    --config-base "$ROOT/examples/ostrand.json" --write-only

# 3. Broker.
start_broker "$BROKER_PORT" "$RUN" || true
say "mosquitto on 127.0.0.1:$BROKER_PORT"

# 4. Daemon in server mode (the program name carries "quenwick").
QW_STORE_WORKDIR="$RUN" QW_UCI_CONFDIR="$RUN/uci" \
    "$DAEMON" -f -V -C "$RUN/ostrand.json" -D "$RUN/mote_db" -P "$RUN/ostrand.pid" \
    2>"$RUN/ostrand.log" >&2 &
PIDS+=($!)
say "ostrand (server mode) on udp 127.0.0.1:$UDP_PORT, log $RUN/ostrand.log"

# 5. Application messages as they arrive; the first uplink of the class C device is answered
#    with a downlink published here, which the daemon sends at once.
CLASS_C_EUI=$(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(next(x['dev_eui'] for x in d['quenwick']['application'][0]['devices'] if x['Class']=='C').lower())" "$RUN/ostrand.json")
rm -f "$RUN/mqtt.fifo"
mkfifo "$RUN/mqtt.fifo"
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'application/#' -v >"$RUN/mqtt.fifo" &
PIDS+=($!)
(
    sent=0
    while read -r topic payload; do
        printf '\033[36mMQTT\033[0m %s %s\n' "$topic" "$payload"
        if [ $sent = 0 ] && [ "$topic" = "application/1/device/$CLASS_C_EUI/rx" ]; then
            sent=1
            # A second later the uplink's answer window has passed: the daemon sends it at once.
            (
                sleep 1
                printf '\033[1mdemo:\033[0m publishing a downlink for %s\n' "$CLASS_C_EUI"
                mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" \
                    -t "application/1/device/$CLASS_C_EUI/tx" \
                    -m '{"confirmed":false,"fPort":5,"data":"SGVsbG8="}'
            ) &
        fi
    done <"$RUN/mqtt.fifo"
) &
PIDS+=($!)
sleep 0.3

# 6. Gateways and devices.
say "quenwick-sim: 3 gateways, 4 devices, 5 uplinks each"
set +e
"$SIM" "${SCENARIO[@]}" --verbose --no-progress
STATUS=$?
set -e
sleep 0.5
if [ $STATUS = 0 ]; then
    say "simulation passed: joins, uplinks and downlinks checked"
else
    say "simulation reported errors (exit $STATUS); see the table above and $RUN/ostrand.log"
fi
if [ $KEEP = 1 ]; then
    say "broker and daemon keep running; Ctrl-C stops them"
    wait "${PIDS[1]}" || true
fi
exit $STATUS
