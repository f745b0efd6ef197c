#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo — a private mosquitto on
# loopback, the daemon in server mode with the example configuration, and the simulator with a
# few devices that join and send; application messages are printed as they arrive on MQTT and a
# downlink is sent back. Ctrl-C stops everything it started. Working files go to ./run/.
#   scripts/run.sh [--keep]   --keep: leave broker and daemon running until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
exec bash scripts/demo.sh "$@"
