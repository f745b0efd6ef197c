#!/usr/bin/env bash
# Boot test of plinth: Debian's kernel of the headers' ABI boots in QEMU with a busybox
# initramfs holding plinth.ko, mtd, mtdram, loop, block2mtd, the factory fixtures, fennic with
# its libraries and plinth_probe; the console transcript between "=== begin" and "=== end" must
# equal the expected one.
#
#   boot-test.sh KO FENNIC PROBE ABI VERSION OUI CACHE FIXTURES EXPECTED
#
# The kernel package (apt-get download, unpacked with dpkg-deb, never installed) is cached in
# CACHE. Exit 77 (skipped) when QEMU, busybox, cpio or the kernel package cannot be had, unless
# CI is set: there the test must run, so it fails instead.
# Debugging: QW_BOOT_CONSOLE=FILE keeps the whole console, QW_BOOT_APPEND adds kernel
# parameters (e.g. "loglevel=7 printk.time=1").
set -euo pipefail
KO=$1 FENNIC=$2 PROBE=$3 ABI=$4 VERSION=$5 OUI=$6 CACHE=$7 FIXTURES=$8 EXPECTED=$9
HERE=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "boot test skipped: $*"
    if [ -n "${CI:-}" ]; then
        echo "CI is set: the boot test must run"
        exit 1
    fi
    exit 77
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 missing (package qemu-system-x86)"
command -v cpio >/dev/null || skip "cpio missing"
BUSYBOX=/bin/busybox
[ -x "$BUSYBOX" ] || skip "busybox missing (package busybox-static)"
if ldd "$BUSYBOX" >/dev/null 2>&1; then skip "$BUSYBOX is not static (package busybox-static)"; fi
[ -n "$ABI" ] && [ -f "$KO" ] || skip "plinth.ko not built (package linux-headers-amd64)"

# Debian's kernel of the same ABI: vmlinuz and the four modules, nothing else.
KDIR=$CACHE/linux-image-$ABI-$VERSION
MODS="kernel/drivers/mtd/mtd.ko kernel/drivers/mtd/devices/mtdram.ko
      kernel/drivers/mtd/devices/block2mtd.ko kernel/drivers/block/loop.ko"
if [ ! -f "$KDIR/done" ]; then
    rm -rf "$KDIR" && mkdir -p "$KDIR/dl"
    (cd "$KDIR/dl" && apt-get download -q "linux-image-$ABI=$VERSION" >"$KDIR/download.log" 2>&1) ||
        skip "apt-get download linux-image-$ABI=$VERSION failed: $(tail -1 "$KDIR/download.log")"
    pats=("./boot/vmlinuz-$ABI")
    for m in $MODS; do pats+=("./lib/modules/$ABI/$m"); done
    dpkg-deb --fsys-tarfile "$KDIR"/dl/*.deb | tar -x -C "$KDIR" "${pats[@]}" ||
        skip "the kernel package has no vmlinuz or modules"
    rm -rf "$KDIR/dl"
    touch "$KDIR/done"
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT"/{bin,proc,sys,dev,tmp,modules,fixtures}
cp "$BUSYBOX" "$ROOT/bin/busybox"
ln -s busybox "$ROOT/bin/sh"
cp "$HERE/boot-init.sh" "$ROOT/init"
chmod 755 "$ROOT/init"
cp "$KO" "$ROOT/modules/"
for m in $MODS; do cp "$KDIR/lib/modules/$ABI/$m" "$ROOT/modules/"; done
cp "$PROBE" "$ROOT/bin/plinth_probe"

# fennic and every library it loads, at the paths the loader looks for them
cp "$FENNIC" "$ROOT/bin/fennic"
for lib in $(ldd "$FENNIC" | grep -oE '/[^ ]+'); do
    mkdir -p "$ROOT$(dirname "$lib")"
    cp -L "$lib" "$ROOT$lib"
done

# fixtures: the block at 0x2000 of a 16 KiB partition, a blank (all 0xFF) one, an 8 KiB one
blank() { head -c "$2" /dev/zero | tr '\0' '\377' >"$1"; }
blank "$ROOT/fixtures/good.img" 16384
dd if="$FIXTURES/factory-good.txt" of="$ROOT/fixtures/good.img" bs=1 seek=8192 conv=notrunc status=none
blank "$ROOT/fixtures/blank.img" 16384
blank "$ROOT/fixtures/tiny.img" 8192
dd if="$FIXTURES/factory-good.txt" of="$ROOT/fixtures/tiny.img" conv=notrunc status=none

(cd "$ROOT" && find . | cpio -o -H newc --quiet) >"$WORK/initramfs.cpio"

ACCEL=tcg
if [ -w /dev/kvm ]; then ACCEL=kvm; fi
start=$(date +%s%N)
timeout 240 qemu-system-x86_64 -accel $ACCEL -m 512 -smp 1 -nic none -nographic -no-reboot \
    -kernel "$KDIR/boot/vmlinuz-$ABI" -initrd "$WORK/initramfs.cpio" \
    -append "console=ttyS0 edd=off loglevel=1 printk.time=0 panic=-1 rdinit=/init ${QW_BOOT_APPEND:-}" \
    </dev/null >"$WORK/console.log" 2>&1 || true
ms=$((($(date +%s%N) - start) / 1000000))
echo "boot test: $ACCEL, $((ms / 1000)).$(printf %03d $((ms % 1000))) s in QEMU"

# (the console's first line may carry terminal escapes before the marker)
tr -d '\r' <"$WORK/console.log" | sed -n 's/.*=== begin$/=== begin/; /^=== begin$/,/^=== end$/p' \
    >"$WORK/got.txt"
if [ -n "${QW_BOOT_CONSOLE:-}" ]; then cp "$WORK/console.log" "$QW_BOOT_CONSOLE"; fi
oui=$(echo "$OUI" | sed 's/0x//g; s/,/:/g' | tr 'a-f' 'A-F')
sed "s/@DEFAULT_MAC@/$oui:00:00:00/" "$EXPECTED" >"$WORK/want.txt"
if ! tail -1 "$WORK/got.txt" | grep -q '^=== end$' || ! diff -u "$WORK/want.txt" "$WORK/got.txt"; then
    echo "--- console:"
    tr -d '\r' <"$WORK/console.log" | tail -80
    exit 1
fi
echo "boot test: transcript as expected ($(wc -l <"$WORK/got.txt") lines)"
