/*
 * SPI transport of a LoRa concentrator behind an FTDI bridge: register and
 * burst access over our MPSSE layer. No state of its own; the context is the
 * MPSSE handle.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include "spi-ftdi/ftdi_lgw_spi.h"

#include "spi-ftdi/mpsse.h"

#define LGW_VID 0x0403
#define LGW_PID 0x6010
/* mpsseOpenIndex turns this into the divisor 60000000 / (2 * 6000000) - 1 = 4, which gives exactly
   6 MHz. */
#define LGW_SPI_HZ 6000000
#define LGW_RESET_PIN 1 /* GPIOL1 */
/* Limits each data transfer of a burst and also the size of the write buffer. */
#define LGW_CHUNK 1024
#define LGW_MUX_MODE 1
/* The top bit of the address byte marks a write, so register addresses have seven bits: writing
   0x12 sends 0x92, and reads clear the bit with 0x7F. */
#define LGW_WRITE 0x80

/* header: [mux target,] address byte; its length */
static size_t lgwHeader(uint8_t *hdr, uint8_t muxMode, uint8_t muxTarget, uint8_t addrByte) {
    /* The buffer must have room for two bytes, the longer of the two forms. */
    if (muxMode == LGW_MUX_MODE) {
        hdr[0] = muxTarget;
        hdr[1] = addrByte;
        return 2;
    }
    hdr[0] = addrByte;
    return 1;
}

/* The handle is stored only on success; after a failure the caller's pointer is unchanged and
   there is nothing to close. */
int ftdi_lgw_spi_open(void **spi_target_ptr, int index) {
    struct mpsse_context *m;

    if (!spi_target_ptr)
        return -1;
    /* With no description or serial given, the index counts every bridge that has this vendor and
       product id. */
    m = mpsseOpenIndex(LGW_VID, LGW_PID, MPSSE_SPI0, LGW_SPI_HZ, MPSSE_MSB, INTERFACE_A, NULL, NULL,
                       index);
    if (!m)
        return -1;
    if (!mpsseIsOpen(m)) {
        mpsseClose(m);
        errno = EIO;
        return -1;
    }
    /* reset pulse to the concentrator */
    if (mpssePinHigh(m, LGW_RESET_PIN) < 0 || mpssePinLow(m, LGW_RESET_PIN) < 0) {
        mpsseClose(m);
        /* Set after the close, because the USB calls in there may change errno. */
        errno = EIO;
        return -1;
    }
    *spi_target_ptr = m;
    /* The reset line stays low from here on: m->pins records it, and each chip select change is
       built from that value. */
    return 0;
}

/* Frees the context as well, so the handle must not be used again. */
int ftdi_lgw_spi_close(void *spi_target) {
    if (!spi_target)
        return -1;
    mpsseClose(spi_target);
    return 0;
}

int ftdi_lgw_spi_w(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                   uint8_t data) {
    struct mpsse_context *m = spi_target;
    uint8_t frame[3];
    size_t n;
    int rc;

    if (!m)
        return -1;
    n = lgwHeader(frame, spi_mux_mode, spi_mux_target, (uint8_t)(address | LGW_WRITE));
    /* Three bytes are enough for the longest frame: mux target, address, data. */
    frame[n++] = data;
    rc = mpsseStart(m);
    if (rc == 0)
        rc = mpsseFastWrite(m, frame, n);
    /* CS goes back high whatever happened */
    if (mpsseStop(m) < 0)
        rc = -1;
    return rc < 0 ? -1 : 0;
}

int ftdi_lgw_spi_r(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                   uint8_t *data) {
    struct mpsse_context *m = spi_target;
    uint8_t frame[3], *in = NULL;
    size_t n;
    int rc;

    if (!m || !data)
        return -1;
    n = lgwHeader(frame, spi_mux_mode, spi_mux_target, (uint8_t)(address & 0x7F));
    /* SPI shifts in one byte for each byte sent, so this filler supplies the clock for the
       register value. */
    frame[n++] = 0x00;
    rc = mpsseStart(m);
    if (rc == 0) {
        in = mpsseTransfer(m, frame, n);
        if (!in)
            rc = -1;
    }
    if (mpsseStop(m) < 0)
        rc = -1;
    /* The bytes received during the header are dropped and the last one is the value: in[2] with a
       mux target, in[1] without. The caller's byte is written only if raising CS worked too. */
    if (rc == 0)
        *data = in[n - 1];
    free(in);
    return rc < 0 ? -1 : 0;
}

int ftdi_lgw_spi_wb(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                    const uint8_t *data, uint16_t size) {
    struct mpsse_context *m = spi_target;
    uint8_t hdr[2], *buf;
    size_t hlen, total, sent = 0, off = 0;
    int rc;

    if (!m || !data || size == 0)
        return -1;
    hlen = lgwHeader(hdr, spi_mux_mode, spi_mux_target, (uint8_t)(address | LGW_WRITE));
    total = hlen + size;
    /* One buffer is reused for each chunk, so a long burst needs no more than 1024 bytes. */
    buf = malloc(total < LGW_CHUNK ? total : LGW_CHUNK);
    if (!buf)
        return -1;

    /* the first chunk carries the header; a failed chunk ends the burst */
    rc = mpsseStart(m);
    while (rc == 0 && sent < total) {
        size_t chunk = total - sent < LGW_CHUNK ? total - sent : LGW_CHUNK;
        /* sent counts bus bytes and off counts data bytes, so they differ by the header length.
           With a mux target and 2000 data bytes, total is 2002: the first chunk takes 2 + 1022
           bytes, the second the remaining 978. */
        size_t h = sent == 0 ? hlen : 0;
        memcpy(buf, hdr, h);
        memcpy(buf + h, data + off, chunk - h);
        off += chunk - h;
        rc = mpsseFastWrite(m, buf, chunk);
        sent += chunk;
    }
    if (mpsseStop(m) < 0)
        rc = -1;
    free(buf);
    return rc < 0 ? -1 : 0;
}

int ftdi_lgw_spi_rb(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                    uint8_t *data, uint16_t size) {
    struct mpsse_context *m = spi_target;
    uint8_t hdr[2];
    size_t hlen, done = 0;
    int rc;

    if (!m || !data || size == 0)
        return -1;
    hlen = lgwHeader(hdr, spi_mux_mode, spi_mux_target, (uint8_t)(address & 0x7F));

    rc = mpsseStart(m);
    /* The header goes out write-only, so no reply bytes need to be skipped and the data lands
       directly in the caller's buffer. If a later chunk fails, that buffer may already be partly
       filled. */
    if (rc == 0)
        rc = mpsseFastWrite(m, hdr, hlen);
    while (rc == 0 && done < size) {
        size_t chunk = size - done < LGW_CHUNK ? size - done : LGW_CHUNK;
        rc = mpsseFastRead(m, data + done, chunk);
        done += chunk;
    }
    if (mpsseStop(m) < 0)
        rc = -1;
    return rc < 0 ? -1 : 0;
}
