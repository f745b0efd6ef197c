#!/usr/bin/env bash
# Installs the npm peer codec pinned by package-lock.json into DIR/node_modules (the build tree;
# node_modules never enters the source tree). Does nothing when DIR already holds this lock's
# install. Exit status 0 when ready; 77 with the reason on stderr when node or npm is missing or
# the registry cannot be reached; 1 when npm fails otherwise.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: setup.sh DIR}
command -v node >/dev/null || { echo "node not installed (scripts/install-deps.sh)" >&2; exit 77; }
command -v npm >/dev/null || { echo "npm not installed (scripts/install-deps.sh)" >&2; exit 77; }
mkdir -p "$dir"
if cmp -s "$here/package-lock.json" "$dir/package-lock.json" && [ -f "$dir/node_modules/.ok" ]; then
    exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
rm -rf "$dir/node_modules"
# No install scripts run: only the package's generated JavaScript and google-protobuf are used.
log=$(cd "$dir" && timeout 180 npm ci --ignore-scripts --no-audit --no-fund 2>&1)
rc=$?
if [ $rc != 0 ]; then
    if [ $rc = 124 ]; then
        echo "npm registry not reachable: npm ci did not finish within 180 s" >&2
        exit 77
    fi
    if grep -qE 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ECONNRESET|network' <<<"$log"; then
        echo "npm registry not reachable: $(grep -m1 -E 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ECONNRESET|network' <<<"$log")" >&2
        exit 77
    fi
    echo "$log" >&2
    exit 1
fi
touch "$dir/node_modules/.ok"
