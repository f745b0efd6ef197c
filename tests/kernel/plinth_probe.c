/*
 * Error paths of /dev/plinth inside the boot test's virtual machine: bad
 * pointers give EFAULT, unknown commands EINVAL, good reads succeed.
 * Built static, without sanitizers, so it runs in the bare initramfs.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kernel/plinth/plinth_ioctl.h"

static int fd;

static void check(const char *name, unsigned long cmd, void *arg, int want) {
    int rc = ioctl(fd, cmd, arg);
    int got = rc < 0 ? errno : 0;

    printf("%s: %s\n", name, got == want ? "ok" : strerror(got));
}

int main(void) {
    static unsigned char einfo[PLINTH_EINFO_SIZE], feature[PLINTH_FEATURE_SIZE];

    fd = open("/dev/plinth", O_RDONLY);
    if (fd < 0) {
        perror("/dev/plinth");
        return 1;
    }
    check("read E-Info", PLINTH_IOC_READ_EINFO, einfo, 0);
    check("read features", PLINTH_IOC_READ_FEATURE, feature, 0);
    check("E-Info to NULL", PLINTH_IOC_READ_EINFO, NULL, EFAULT);
    check("features to an unmapped page", PLINTH_IOC_READ_FEATURE, (void *)4096, EFAULT);
    check("E-Info to a kernel address", PLINTH_IOC_READ_EINFO, (void *)0xffff888000000000UL,
          EFAULT);
    check("unknown read command", _IOC(_IOC_READ, 'F', 2, 64), feature, EINVAL);
    check("unknown plain command", _IO('F', 7), NULL, EINVAL);
    close(fd);
    return 0;
}
