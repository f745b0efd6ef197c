# Shared pieces of the scripts that run the daemon, a private mosquitto and quenwick-sim
# (scripts/demo.sh, bench/load/load.sh, bench/soak/soak.sh). Sourced, after ROOT is set; the
# sourcing script keeps the pids of what it starts in the array PIDS.

# Configures and builds the daemon and the simulator in build directory $1; sets SIM and DAEMON.
build_daemon_and_sim() {
    local build=$1
    cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target ostrand quenwick-sim >/dev/null
    SIM="$build/tools/sim/quenwick-sim"
    DAEMON="$build/quenwick-ostrand"
}

# A free loopback port of type STREAM or DGRAM.
free_port() {
    python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, 'SOCK_'+sys.argv[1])); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}

# mosquitto on 127.0.0.1:$1 for anonymous clients, configuration and log in directory $2; $3
# holds further configuration lines. Waits up to 5 s for the listener; 1 when it is not up.
start_broker() {
    local port=$1 dir=$2 extra=${3:-}
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n%s' "$port" "${extra:+$extra
}" >"$dir/mosquitto.conf"
    /usr/sbin/mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "mosquitto did not start" >&2
    return 1
}

# Stops everything in PIDS, newest first, and waits for it.
stop_pids() {
    local i pid
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[i]}" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    PIDS=()
}

# The benchmarks' exit: stop_pids, then remove the directories listed in WORKDIRS.
stop_and_remove() {
    stop_pids
    if [ ${#WORKDIRS[@]} -gt 0 ]; then
        rm -rf "${WORKDIRS[@]}"
        WORKDIRS=()
    fi
}

# The devices of the load benchmark (bench/load/load.sh, bench/memory/memory.sh) for $1 devices,
# gateway UDP port $2, broker port $3: 10 % OTAA class A with confirmed uplinks, 80 % ABP class
# A, 10 % ABP class C; every 20th uplink of a device is answered by the application. Prints the
# simulator's arguments.
load_scenario() {
    local n=$1 udp=$2 broker=$3
    local otaa=$((n / 10)) classc=$((n / 10))
    local abp=$((n - otaa - classc))
    echo --server "127.0.0.1:$udp" --mqtt "127.0.0.1:$broker" --gateways 8 \
        --max-gw-per-uplink 3 --devices "$otaa:otaa:A:conf:10:12" \
        --devices "$abp:abp:A:unconf:10:12" --devices "$classc:abp:C:unconf:11:12" \
        --join-rate 500 --min-gap-ms 500 --downlink-every 20
}
