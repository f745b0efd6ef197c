#!/bin/sh
# /init of the boot test's initramfs: loads plinth over each factory fixture and prints what a
# user sees between "=== begin" and "=== end" on the serial console.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec >/dev/ttyS0 2>&1 </dev/ttyS0
M=/modules

# kernel lines of plinth only (the taint notes of an unsigned module aside)
klog() {
    dmesg -c >/tmp/klog
    cat /tmp/klog >>/tmp/full.log
    grep -E 'plinth|No device for num|E-Info|Please contact|DevName|DevSerialNum|LTEModule|cmd 0x' /tmp/klog |
        grep -vE 'taint|signature' | sed 's/arg .* can not/arg PTR can not/'
}

load() {
    klog >/dev/null
    insmod $M/plinth.ko; echo "insmod plinth: $?"
    klog
}

unload() {
    rmmod plinth; echo "rmmod plinth: $?"
    klog
}

insmod $M/mtd.ko
insmod $M/loop.ko
echo "=== begin"

echo "--- no MTD at all"
load
fennic factory
unload

# mtd0 is mtdram ("mtdram test device"), which must not match; the fixture is mtd1
insmod $M/mtdram.ko total_size=64 erase_size=4
for img in good blank tiny; do
    echo "--- $img"
    losetup /dev/loop0 /fixtures/$img.img
    insmod $M/block2mtd.ko block2mtd=/dev/loop0,4096,factory; echo "insmod block2mtd: $?"
    grep -q '"factory"' /proc/mtd && echo "mtd: factory"
    load
    fennic factory
    if [ $img = good ]; then
        fennic features
        echo "mode: $(stat -c %a /dev/plinth)"
        grep DEVMODE /sys/class/misc/plinth/uevent
        grep -c ' emod_get_eth_num' /proc/kallsyms | sed 's/^/emod_get_eth_num in kallsyms: /'
        plinth_probe
        klog
    fi
    unload
    rmmod block2mtd; echo "rmmod block2mtd: $?"
    losetup -d /dev/loop0
done
rmmod mtdram; echo "rmmod mtdram: $?"
klog >/dev/null
echo "secrets in the log: $(grep -c -e pk-never-logged -e secret-never-logged /tmp/full.log)"
echo "=== end"
poweroff -f
