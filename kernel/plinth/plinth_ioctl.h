/* SPDX-License-Identifier: GPL-2.0 */
/*
 * ioctl command words of the factory information device /dev/plinth,
 * shared by the kernel module and user-space readers (libfennic).
 */
#ifndef PLINTH_IOCTL_H
#define PLINTH_IOCTL_H

#include <linux/ioctl.h>

#define PLINTH_EINFO_SIZE 539
#define PLINTH_FEATURE_SIZE 64

/* read the whole E-Info record (539 bytes) */
#define PLINTH_IOC_READ_EINFO _IOC(_IOC_READ, 'F', 0, PLINTH_EINFO_SIZE)
/* read the device feature record (64 bytes) */
#define PLINTH_IOC_READ_FEATURE _IOC(_IOC_READ, 'F', 1, PLINTH_FEATURE_SIZE)

#endif
