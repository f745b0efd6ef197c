#!/usr/bin/env bash
# Bridge-mode load step: CPU per uplink of `ostrand` (the gateway bridge) relaying the
# simulator's packet-forwarder traffic to mosquitto, beside the daemon in server mode taking the
# same traffic, in the same run.
#
#   bench/load/bridge.sh [--quick]      results in ./run/bench/bridge.txt (QW_BENCH_OUT overrides)
#
# Steps, each at the same rate and length with the same devices and gateways:
#   server     simulator -> quenwick-ostrand (server mode, UDP gateways) -> broker -> simulator's
#              application, which checks every message, answers some and checks the acks.
#   json       simulator -> ostrand ("json") -> broker -> quenwick-ostrand (server mode, the same
#              gateways listed as "mqtt") -> broker -> simulator's application: every uplink,
#              downlink and ack checked end to end.
#   json-v3, protobuf
#              simulator -> ostrand (format) -> broker; nothing here answers these formats, so the
#              step relays uplinks only and a subscriber counts what reached the broker.
# CPU is utime+stime of the process from /proc/<pid>/stat over the step (clock ticks, printed so
# the resolution shows). "us/uplink" divides by the uplinks the simulator sent, "us/frame" by the
# frames the bridge published (an uplink heard by several gateways is several frames). Goal: the
# bridge at most 0.5x the server's CPU per uplink. The machine may be shared: the load average is
# printed beside the figures.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QW_BENCH_BUILD:-$ROOT/build}
OUT=${QW_BENCH_OUT:-$ROOT/run/bench}
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"

RATE=1000
SECONDS_PER_STEP=15
if [ "${1:-}" = "--quick" ]; then
    RATE=500
    SECONDS_PER_STEP=6
fi

PIDS=()
trap 'stop_pids' EXIT
trap 'exit 130' INT TERM
say() { echo "bridge-bench: $*"; }

build_daemon_and_sim "$BUILD"
BRIDGE="$(dirname "$DAEMON")/ostrand"
mkdir -p "$OUT"
TICK=$(getconf CLK_TCK)

# utime+stime of a process in clock ticks (fields 14 and 15; the name in field 2 has no blanks).
cpu_ticks() {
    awk '{print $14 + $15}' "/proc/$1/stat"
}
loadavg() {
    cut -d' ' -f1-3 /proc/loadavg
}

# The devices: ABP class A (no joins, so every step sends from its first second), 4 gateways,
# each uplink heard by 1 or 2; the application answers every 10th uplink.
scenario() {
    local udp=$1 broker=$2
    echo --server "127.0.0.1:$udp" --mqtt "127.0.0.1:$broker" --gateways 4 \
        --max-gw-per-uplink 2 --devices "1000:abp:A:unconf:10:12" --min-gap-ms 500 \
        --downlink-every 10 --seed 7
}

# Starts a daemon binary in the foreground (its own worker); sets STARTED to its pid.
start_daemon_bin() {
    local bin=$1 dir=$2 conf=$3 name=$4
    mkdir -p "$dir/uci"
    rm -f "$dir"/mote_db* "$dir"/.mote_db*
    QW_STORE_WORKDIR="$dir" QW_UCI_CONFDIR="$dir/uci" \
        "$bin" -f -V -d 0 -C "$conf" -D "$dir/mote_db" -P "$dir/$name.pid" \
        2>"$dir/$name.log" >&2 &
    STARTED=$!
    PIDS+=("$STARTED")
}

# A subscriber counting the messages on a topic filter into a file.
count_topic() {
    local port=$1 topic=$2 file=$3
    mosquitto_sub -h 127.0.0.1 -p "$port" -t "$topic" -q 0 -F %t >"$file" &
    PIDS+=($!)
}

# The bridge's configuration: format $1, UDP port $2, broker port $3.
bridge_conf() {
    cat <<EOF
{"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":"$2","broker_ip":"127.0.0.1",
 "broker_port":"$3","client_id":"bench-bridge","proto":"$1","mqtt_version":"3.1.1",
 "mqtt_topic":{"uplink_topic_template":"gateway/bridge/rx","downlink_topic_template":"gateway/+/tx",
 "stats_topic_template":"gateway/bridge/stats","ack_topic_template":"gateway/bridge/ack"}}}
EOF
}

# The server's configuration written by the simulator, its gateways made MQTT gateways and its
# own UDP port moved to $2 when $3 is "mqtt".
server_conf() {
    local file=$1 udp=$2 kind=$3
    python3 - "$file" "$udp" "$kind" <<'EOF'
import json, sys
path, udp, kind = sys.argv[1], sys.argv[2], sys.argv[3]
doc = json.load(open(path))
gw = doc["gwbridge"]
if kind == "mqtt":
    gw["udp_port"] = udp
    gw["client_id"] = "bench-server-gateways"
    for g in gw.get("gwlist", []):
        g["proto"] = "mqtt"
json.dump(doc, open(path, "w"), indent=1)
EOF
}

RESULTS="$OUT/bridge.txt"
printf '%-9s %9s %9s %9s %9s %8s %9s %9s %9s  %s\n' step uplinks frames up/s proc ticks \
    us/uplink us/frame delivered "load average (start / end)" | tee "$RESULTS"

# One step: $1 name. Sets the figures line.
run_step() {
    local step=$1
    local dir="$OUT/bridge-$step"
    rm -rf "$dir"
    mkdir -p "$dir"
    local sim_udp bridge_udp broker
    sim_udp=$(free_port DGRAM)
    bridge_udp=$(free_port DGRAM)
    broker=$(free_port STREAM)
    local SC
    read -ra SC <<<"$(scenario "$sim_udp" "$broker")"
    "$SIM" "${SC[@]}" --write-config "$dir/server.json" \
        --config-base "$ROOT/examples/ostrand.json" --write-only >/dev/null
    start_broker "$broker" "$dir" "max_queued_messages 100000"
    local measured="" other="" simargs=("${SC[@]}")
    count_topic "$broker" "gateway/+/rx" "$dir/frames.txt"
    case $step in
    server)
        start_daemon_bin "$DAEMON" "$dir" "$dir/server.json" server
        measured=$STARTED
        ;;
    json)
        # The simulator's gateways talk to the bridge; the server takes them over MQTT.
        server_conf "$dir/server.json" "$(free_port DGRAM)" mqtt
        start_daemon_bin "$DAEMON" "$dir" "$dir/server.json" server
        other=$STARTED
        bridge_conf json "$sim_udp" "$broker" >"$dir/bridge.json"
        start_daemon_bin "$BRIDGE" "$dir" "$dir/bridge.json" bridge
        measured=$STARTED
        ;;
    *)
        bridge_conf "$step" "$sim_udp" "$broker" >"$dir/bridge.json"
        start_daemon_bin "$BRIDGE" "$dir" "$dir/bridge.json" bridge
        measured=$STARTED
        # No application: nothing answers these formats here.
        simargs=()
        local skip=0 a
        for a in "${SC[@]}"; do
            if [ $skip = 1 ]; then
                skip=0
                continue
            fi
            case $a in
            --mqtt | --downlink-every) skip=1 ;;
            *) simargs+=("$a") ;;
            esac
        done
        ;;
    esac
    sleep 1.5 # connections up, configuration read
    local l0 c0 c1 l1 rc=0
    l0=$(loadavg)
    c0=$(cpu_ticks "$measured")
    "$SIM" "${simargs[@]}" --rate "$RATE" --duration "$SECONDS_PER_STEP" --drain-ms 2000 \
        --no-progress --json-out "$dir/sim.json" >"$dir/sim.txt" 2>&1 || rc=$?
    c1=$(cpu_ticks "$measured")
    l1=$(loadavg)
    sleep 0.3
    local frames uplinks delivered
    frames=$(wc -l <"$dir/frames.txt")
    uplinks=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['uplinks'])" \
        "$dir/sim.json" 2>/dev/null || echo 0)
    if [ "$step" = server ] || [ "$step" = json ]; then
        # The simulator's verdict: every uplink, downlink and ack arrived and checked out.
        delivered=$([ $rc = 0 ] && grep -q "result: PASS" "$dir/sim.txt" && echo all || echo "NO(rc $rc)")
    else
        delivered="$frames fr"
    fi
    [ -n "$other" ] && kill "$other" 2>/dev/null
    stop_pids
    local ticks=$((c1 - c0))
    awk -v s="$step" -v u="$uplinks" -v f="$frames" -v t="$ticks" -v hz="$TICK" \
        -v secs="$SECONDS_PER_STEP" -v d="$delivered" -v l0="$l0" -v l1="$l1" 'BEGIN {
        us = t * 1e6 / hz
        proc = (s == "server") ? "server" : "bridge"
        printf "%-9s %9d %9d %9.0f %9s %8d %9.1f %9s %9s  %s / %s\n", s, u, f, u / secs, proc, t,
            (u ? us / u : 0), (s == "server" ? "-" : sprintf("%.1f", f ? us / f : 0)), d, l0, l1
    }' | tee -a "$RESULTS"
}

say "rate $RATE uplinks/s, $SECONDS_PER_STEP s per step, $(nproc) cores, clock tick 1/$TICK s"
for step in server json json-v3 protobuf; do
    run_step "$step"
done
awk 'NR > 1 { cpu[$1] = $7 } END {
    if (cpu["server"] > 0) {
        for (s in cpu) if (s != "server")
            printf "%-9s bridge/server CPU per uplink: %.2fx (goal <= 0.5x)\n", s, cpu[s] / cpu["server"]
    }
}' "$RESULTS" | sort | tee -a "$RESULTS"
