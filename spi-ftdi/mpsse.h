/*
 * Our MPSSE layer over libftdi1: SPI master on the low byte of an FTDI
 * MPSSE interface. SK = ADBUS0, DO = ADBUS1, DI = ADBUS2, CS = ADBUS3,
 * GPIOL0..3 = ADBUS4..7 (all outputs). Command bytes: FTDI AN 108.
 *
 * Included by the transport only: every function is file-local, so the
 * library's only global symbols stay the six ftdi_lgw_spi_* functions.
 */
#ifndef SPI_FTDI_MPSSE_H
#define SPI_FTDI_MPSSE_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <ftdi.h>

#define MPSSE_SET_LOW 0x80     /* value, direction of ADBUS0..7 */
#define MPSSE_OUT_NEG_MSB 0x11 /* bytes out on -ve edge, MSB first */
#define MPSSE_IN_POS_MSB 0x20  /* bytes in on +ve edge, MSB first */
#define MPSSE_INOUT_MSB 0x31   /* out on -ve, in on +ve, MSB first */
#define MPSSE_LOOPBACK_OFF 0x85
#define MPSSE_CLK_DIVISOR 0x86 /* low, high: 60 MHz / ((1 + d) * 2) */
#define MPSSE_SEND_IMMEDIATE 0x87
#define MPSSE_DIV5_OFF 0x8A /* 60 MHz base clock (FT2232H) */
#define MPSSE_3PHASE_OFF 0x8D
#define MPSSE_ADAPTIVE_OFF 0x97

#define MPSSE_SK 0x01
#define MPSSE_DO 0x02
#define MPSSE_CS 0x08
#define MPSSE_DIRECTION 0xFB /* all outputs but DI */
#define MPSSE_GPIOL(pin) (uint8_t)(0x10 << (pin))
#define MPSSE_MAX_BYTES 65536 /* one data command's length field */
#define MPSSE_BASE_HZ 60000000
#define MPSSE_TIMEOUT_MS 1000 /* to finish a transfer that libftdi1 returns short */

enum mpsse_mode { MPSSE_SPI0 = 0 };
enum mpsse_order { MPSSE_MSB = 0 };

struct mpsse_context {
    struct ftdi_context *ftdi;
    int open;
    uint8_t pins; /* last value of ADBUS0..7 */
};

static long mpsseMsSince(const struct timespec *t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t0->tv_sec) * 1000 + (now.tv_nsec - t0->tv_nsec) / 1000000;
}

/* writes all of buf, retrying short counts until done or the timeout */
static int mpsseWrite(struct mpsse_context *m, const uint8_t *buf, size_t len) {
    struct timespec t0;
    size_t done = 0;

    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (done < len) {
        int n = ftdi_write_data(m->ftdi, buf + done, (int)(len - done));
        if (n < 0 || (size_t)n > len - done)
            return -1;
        done += (size_t)n;
        if (done < len && mpsseMsSince(&t0) > MPSSE_TIMEOUT_MS)
            return -1;
    }
    return 0;
}

/* reads exactly len bytes; libftdi1 hands back what has arrived so far */
static int mpsseRead(struct mpsse_context *m, uint8_t *buf, size_t len) {
    struct timespec t0;
    size_t done = 0;

    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (done < len) {
        int n = ftdi_read_data(m->ftdi, buf + done, (int)(len - done));
        if (n < 0 || (size_t)n > len - done)
            return -1;
        done += (size_t)n;
        if (done < len && mpsseMsSince(&t0) > MPSSE_TIMEOUT_MS)
            return -1;
    }
    return 0;
}

static int mpsseSetPins(struct mpsse_context *m, uint8_t pins) {
    uint8_t cmd[3] = {MPSSE_SET_LOW, pins, MPSSE_DIRECTION};

    if (mpsseWrite(m, cmd, sizeof(cmd)) < 0)
        return -1;
    m->pins = pins;
    return 0;
}

static void mpsseClose(struct mpsse_context *m) {
    if (!m)
        return;
    if (m->ftdi) {
        if (m->open)
            ftdi_usb_close(m->ftdi);
        ftdi_free(m->ftdi);
    }
    free(m);
}

/*
 * Opens the index-th device vid:pid on the interface and sets up SPI. NULL on
 * failure with errno ENODEV (no such device), EACCES (not allowed to open it)
 * or EIO; a device opened before the failure is closed again.
 */
static struct mpsse_context *mpsseOpenIndex(int vid, int pid, enum mpsse_mode mode, int freq,
                                            enum mpsse_order order, enum ftdi_interface iface,
                                            const char *description, const char *serial,
                                            int index) {
    struct mpsse_context *m;
    int divisor, rc;

    if (mode != MPSSE_SPI0 || order != MPSSE_MSB || freq <= 0 || freq > MPSSE_BASE_HZ / 2) {
        errno = EINVAL;
        return NULL;
    }
    divisor = MPSSE_BASE_HZ / (2 * freq) - 1;

    m = calloc(1, sizeof(*m));
    if (!m || !(m->ftdi = ftdi_new())) {
        free(m);
        errno = ENOMEM;
        return NULL;
    }
    if (ftdi_set_interface(m->ftdi, iface) < 0) {
        mpsseClose(m);
        errno = EINVAL;
        return NULL;
    }
    errno = 0;
    rc = ftdi_usb_open_desc_index(m->ftdi, vid, pid, description, serial, (unsigned)index);
    if (rc < 0) {
        /* -3: no such device; -4: libusb_open() failed, its errno tells why */
        int err = rc == -3 ? ENODEV : (errno == EACCES || errno == EPERM) ? EACCES : EIO;
        mpsseClose(m);
        errno = err;
        return NULL;
    }
    m->open = 1;

    uint8_t setup[] = {
        MPSSE_DIV5_OFF,
        MPSSE_ADAPTIVE_OFF,
        MPSSE_3PHASE_OFF,
        MPSSE_CLK_DIVISOR,
        (uint8_t)(divisor & 0xFF),
        (uint8_t)(divisor >> 8),
        MPSSE_LOOPBACK_OFF,
        MPSSE_SET_LOW,
        MPSSE_CS, /* CS high (idle), SK low (mode 0), GPIOL low */
        MPSSE_DIRECTION,
    };
    if (ftdi_usb_reset(m->ftdi) < 0 || ftdi_set_latency_timer(m->ftdi, 1) < 0 ||
        ftdi_set_bitmode(m->ftdi, 0, BITMODE_RESET) < 0 ||
        ftdi_set_bitmode(m->ftdi, 0, BITMODE_MPSSE) < 0 || ftdi_tcioflush(m->ftdi) < 0 ||
        mpsseWrite(m, setup, sizeof(setup)) < 0) {
        mpsseClose(m);
        errno = EIO;
        return NULL;
    }
    m->pins = MPSSE_CS;
    return m;
}

static int mpsseIsOpen(const struct mpsse_context *m) {
    return m && m->open;
}

static int mpssePinHigh(struct mpsse_context *m, int pin) {
    return mpsseSetPins(m, (uint8_t)(m->pins | MPSSE_GPIOL(pin)));
}

static int mpssePinLow(struct mpsse_context *m, int pin) {
    return mpsseSetPins(m, (uint8_t)(m->pins & ~MPSSE_GPIOL(pin)));
}

/* CS low; SK stays low between transfers (mode 0) */
static int mpsseStart(struct mpsse_context *m) {
    return mpsseSetPins(m, (uint8_t)(m->pins & ~(MPSSE_CS | MPSSE_SK)));
}

static int mpsseStop(struct mpsse_context *m) {
    return mpsseSetPins(m, (uint8_t)((m->pins | MPSSE_CS) & ~MPSSE_SK));
}

static int mpsseCommand(struct mpsse_context *m, uint8_t op, const uint8_t *data, size_t len,
                        int flush) {
    uint8_t *cmd;
    size_t n = 3;
    int rc;

    if (len == 0 || len > MPSSE_MAX_BYTES)
        return -1;
    cmd = malloc(3 + (data ? len : 0) + 1);
    if (!cmd)
        return -1;
    cmd[0] = op;
    cmd[1] = (uint8_t)((len - 1) & 0xFF);
    cmd[2] = (uint8_t)((len - 1) >> 8);
    if (data) {
        memcpy(cmd + 3, data, len);
        n += len;
    }
    if (flush)
        cmd[n++] = MPSSE_SEND_IMMEDIATE;
    rc = mpsseWrite(m, cmd, n);
    free(cmd);
    return rc;
}

static int mpsseFastWrite(struct mpsse_context *m, const uint8_t *data, size_t len) {
    return mpsseCommand(m, MPSSE_OUT_NEG_MSB, data, len, 0);
}

static int mpsseFastRead(struct mpsse_context *m, uint8_t *data, size_t len) {
    if (mpsseCommand(m, MPSSE_IN_POS_MSB, NULL, len, 1) < 0)
        return -1;
    return mpsseRead(m, data, len);
}

/* clocks data out and the same number of bytes in; a new buffer the caller frees, or NULL */
static uint8_t *mpsseTransfer(struct mpsse_context *m, const uint8_t *data, size_t len) {
    uint8_t *in;

    if (mpsseCommand(m, MPSSE_INOUT_MSB, data, len, 1) < 0)
        return NULL;
    in = malloc(len);
    if (in && mpsseRead(m, in, len) < 0) {
        free(in);
        in = NULL;
    }
    return in;
}

#endif
