#!/usr/bin/env bash
# Checks the OpenWrt package (package/ostrand) against a build directory, host or MIPS:
#
#   package/check.sh <build dir>
#
# 1. installs the build's component "router" into a DESTDIR tree, as the package's Build/Install
#    does;
# 2. every source of the Makefile's install section exists (in that tree or in files/), every
#    destination exists in the tree (CMake installs what the Makefile installs), the conffiles
#    are installed, and the init script's PROG is installed under a name containing "quenwick";
# 3. every NEEDED library of the two programs maps to a package in DEPENDS (or to the base
#    system), and every DEPENDS package is needed;
# 4. `sh -n` passes on the init script;
# 5. the installed daemon starts and stops cleanly (exit 0) on the installed default
#    configuration, its document made by the installed quenwick-confgen; the flash directory is
#    the tree's /etc/quenwick, working copy and control port moved into a temporary directory.
#
# Programs of another machine run under ${QW_TEST_EMULATOR} (e.g. "qemu-mips-static -L
# /usr/mips-linux-gnu -E LD_LIBRARY_PATH=<deps prefix>/lib"); without it, a cross build
# directory's QW_CROSS_PREFIX gives that command. Exit 0 when every check holds, 1 otherwise.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PKG=$HERE/ostrand
MAKEFILE=$PKG/Makefile
BUILD=${1:?usage: package/check.sh <build dir>}
BUILD=$(cd "$BUILD" && pwd) || exit 1

FAILS=0
fail() { echo "check: FAIL: $*"; FAILS=$((FAILS + 1)); }
ok() { echo "check: ok: $*"; }

TMP=$(mktemp -d)
DAEMON_PID=""
cleanup() {
    [ -n "$DAEMON_PID" ] && kill -KILL "$DAEMON_PID" 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT
ROOTFS=$TMP/root

# 1. Install.
if ! DESTDIR=$ROOTFS cmake --install "$BUILD" --prefix /usr --component router >"$TMP/install.log" 2>&1; then
    cat "$TMP/install.log"
    echo "check: FAIL: cmake --install of $BUILD"
    exit 1
fi

# The Makefile's sections, with line continuations joined.
section() {
    sed -n "/^define $1\$/,/^endef\$/p" "$MAKEFILE" | sed '1d;$d'
}
INSTALL_SECTION=$(section 'Package\/ostrand\/install')
[ -n "$INSTALL_SECTION" ] || fail "no install section in $MAKEFILE"

# 2. Sources and destinations of the install section. $(1) is the package root, i.e. the tree.
in_tree() { # a path with $(1) or $(PKG_INSTALL_DIR) → the tree
    local p=${1//\$(1)/$ROOTFS}
    p=${p//\$(PKG_INSTALL_DIR)/$ROOTFS}
    case $p in
    ./*) p=$PKG/${p#./} ;;
    esac
    printf '%s' "$p"
}
DESTS=()
while read -r verb a b _; do
    [ -n "$verb" ] || continue
    case $verb in
    '$(INSTALL_DIR)')
        for d in $a $b; do
            [ -d "$(in_tree "$d")" ] && ok "directory ${d//\$(1)/}" ||
                fail "directory ${d//\$(1)/} not in the CMake install"
            DESTS+=("${d//\$(1)/}")
        done
        ;;
    '$(INSTALL_BIN)' | '$(INSTALL_DATA)' | '$(INSTALL_CONF)' | '$(CP)')
        src=$(in_tree "$a")
        dst=$(in_tree "$b")
        [ -e "$src" ] || fail "source $a missing ($src)"
        case $b in */) dst=$dst$(basename "$src") ;; esac
        if [ ! -f "$dst" ]; then
            fail "destination ${b//\$(1)/} not in the CMake install"
        elif [ "${src#"$PKG"/}" != "$src" ] && ! cmp -s "$src" "$dst"; then
            fail "${b//\$(1)/} in the CMake install differs from $a"
        else
            ok "${b//\$(1)/} from $a"
        fi
        if [ "$verb" = '$(INSTALL_BIN)' ] && [ ! -x "$dst" ]; then
            fail "${b//\$(1)/} is not executable"
        fi
        DESTS+=("${dst#"$ROOTFS"}")
        ;;
    '$(LN)')
        link=$(in_tree "$b")
        if [ -L "$link" ] && [ "$(readlink "$link")" = "$a" ]; then
            ok "link ${b//\$(1)/} -> $a"
        else
            fail "link ${b//\$(1)/} -> $a not in the CMake install"
        fi
        DESTS+=("${b//\$(1)/}")
        ;;
    *) fail "install step not understood: $verb $a $b" ;;
    esac
done <<<"$INSTALL_SECTION"

# Nothing installed by CMake that the package leaves out.
while read -r f; do
    found=0
    for d in "${DESTS[@]}"; do
        [ "$f" = "$d" ] && found=1 && break
    done
    [ $found = 1 ] || fail "CMake installs $f, the package does not"
done < <(cd "$ROOTFS" && find . -mindepth 1 ! -type d | sed 's/^\.//')

while read -r conf; do
    [ -n "$conf" ] || continue
    inlist=0
    for d in "${DESTS[@]}"; do [ "$d" = "$conf" ] && inlist=1; done
    [ -f "$ROOTFS$conf" ] && [ $inlist = 1 ] && ok "conffile $conf" ||
        fail "conffile $conf not installed"
done <<<"$(section 'Package\/ostrand\/conffiles')"

INIT=$ROOTFS/etc/init.d/quenwick
PROG=$(sed -n 's/^PROG=//p' "$INIT" 2>/dev/null | tr -d '"')
if [ -z "$PROG" ]; then
    fail "no PROG in the init script"
elif [ ! -x "$ROOTFS$PROG" ]; then
    fail "the init script's PROG $PROG is not installed"
elif [[ ${PROG##*/} != *quenwick* ]]; then
    fail "the init script's PROG $PROG does not contain \"quenwick\" (it would run the bridge)"
else
    ok "init script PROG $PROG"
fi

# 3. NEEDED libraries against DEPENDS.
DEPENDS=$(sed -n 's/^ *DEPENDS:=//p' "$MAKEFILE" | tr -d '+')
package_of() {
    case $1 in
    libc.so.* | ld-*.so* | libgcc_s.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | \
        libanl.so.*)
        echo base ;; # libc and libgcc, in every OpenWrt image
    libasan.so.* | libubsan.so.*) echo sanitizer ;; # an ASan+UBSan build's runtime
    libstdc++.so.*) echo libstdcpp ;;
    libjson-c.so.*) echo libjson-c ;;
    libsqlite3.so.*) echo libsqlite3 ;;
    libmosquitto.so.*) echo libmosquitto-ssl ;;
    libcurl.so.*) echo libcurl ;;
    libprotobuf-c.so.*) echo libprotobuf-c ;;
    libuuid.so.*) echo libuuid ;; # util-linux
    *) echo "" ;;
    esac
}
machine=$(readelf -h "$ROOTFS/usr/sbin/ostrand" 2>/dev/null | sed -n 's/^ *Machine: *//p')
READELF=readelf
if [[ $machine == *MIPS* ]]; then
    READELF=mips-linux-gnu-readelf
fi
USED=" "
for prog in ostrand quenwick-confgen; do
    needed=$("$READELF" -d "$ROOTFS/usr/sbin/$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [ -n "$needed" ] || fail "$prog: no NEEDED entries read ($READELF)"
    for lib in $needed; do
        pkg=$(package_of "$lib")
        if [ -z "$pkg" ]; then
            fail "$prog needs $lib, which maps to no package"
        elif [ "$pkg" = base ]; then
            ok "$prog: $lib (base system)"
        elif [ "$pkg" = sanitizer ] && grep -q '^QW_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt"; then
            ok "$prog: $lib (sanitizer runtime of this build, not on the router)"
        elif [[ " $DEPENDS " == *" $pkg "* ]]; then
            ok "$prog: $lib -> $pkg"
            USED="$USED$pkg "
        else
            fail "$prog needs $lib (package $pkg), not in DEPENDS"
        fi
    done
done
for pkg in $DEPENDS; do
    [[ $USED == *" $pkg "* ]] || fail "DEPENDS has $pkg, which neither program needs"
done

# 4. The init script parses.
if sh -n "$INIT"; then ok "sh -n $INIT"; else fail "sh -n $INIT"; fi

# 5. Start and stop on the default configuration.
EMU=${QW_TEST_EMULATOR:-}
if [ -z "$EMU" ] && [ "$READELF" != readelf ]; then
    prefix=$(sed -n 's/^QW_CROSS_PREFIX:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
    EMU="qemu-mips-static -L /usr/mips-linux-gnu -E LD_LIBRARY_PATH=$prefix/lib"
fi
read -ra EMU_ARGS <<<"$EMU"
mkdir -p "$TMP/uci" "$TMP/var"
cp "$ROOTFS/etc/config/quenwick" "$TMP/uci/quenwick"
# A router has the packet forwarder's package beside it.
cp "$HERE/../examples/uci/lora_pkt_fwd" "$TMP/uci/lora_pkt_fwd"
if ! QW_UCI_CONFDIR=$TMP/uci "${EMU_ARGS[@]}" "$ROOTFS/usr/sbin/quenwick-confgen" >"$TMP/doc.json" 2>"$TMP/confgen.log"; then
    cat "$TMP/confgen.log"
    fail "quenwick-confgen on the default configuration"
fi
# The packet-forwarder port moves to any free loopback port; everything else stays.
sed -i 's/"udp_port": "[0-9]*"/"udp_port": "0"/; s/"udp_bind_ip": "[0-9.]*"/"udp_bind_ip": "127.0.0.1"/' "$TMP/doc.json"
grep -q '"enable": "0"' "$TMP/doc.json" || fail "the default configuration does not leave the server off"
grep -q '"region"' "$TMP/doc.json" && fail "the default configuration names a band plan"
LOG=$TMP/daemon.log
QW_UCI_CONFDIR=$TMP/uci QW_STORE_WORKDIR=$TMP/var QW_CTRL_PORT=0 \
    "${EMU_ARGS[@]}" "$ROOTFS/usr/sbin/quenwick-ostrand" -f -V -d 2 -C "$TMP/doc.json" \
    -D "$ROOTFS/etc/quenwick/mote_db" -P "$TMP/ostrand.pid" 2>"$LOG" &
DAEMON_PID=$!
up=0
for _ in $(seq 300); do # 30 s: slow under the emulator
    grep -q 'Entering evloopRun' "$LOG" && up=1 && break
    kill -0 "$DAEMON_PID" 2>/dev/null || break
    sleep 0.1
done
if [ $up = 1 ]; then
    kill -TERM "$DAEMON_PID"
    for _ in $(seq 300); do
        kill -0 "$DAEMON_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$DAEMON_PID" 2>/dev/null; then
        fail "the daemon did not stop within 30 s of SIGTERM"
    else
        wait "$DAEMON_PID"
        rc=$?
        DAEMON_PID=""
        if [ $rc != 0 ]; then
            fail "the daemon exited with status $rc after SIGTERM"
        elif ! grep -q 'Leaving quenwick executive program' "$LOG"; then
            fail "the daemon did not end in order"
        elif [ -e "$TMP/ostrand.pid" ] || [ ! -s "$ROOTFS/etc/quenwick/mote_db" ]; then
            fail "PID file left behind or no flash copy written"
        else
            ok "daemon started and stopped on the default configuration${EMU:+ (under $EMU)}"
        fi
    fi
else
    fail "the daemon did not start on the default configuration"
fi
[ $FAILS = 0 ] || { echo "--- daemon log:"; tail -30 "$LOG"; }

echo "check: $FAILS failure(s)"
[ $FAILS = 0 ]
