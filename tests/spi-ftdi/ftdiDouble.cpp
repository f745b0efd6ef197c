// libftdi1 double: see ftdiDouble.h.
#include "ftdiDouble.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <ftdi.h>

namespace {

FtdiDouble gDouble;

// SPI slave side of one transaction: the first byte (after the mux target) is the address,
// bit 7 for writes; the address increases with every data byte.
struct Spi {
    int index = 0;
    uint8_t addr = 0;
    bool write = false;
} gSpi;

// The slave's side of one clocked byte; the return value is what the master reads back, 0 except
// for a data byte of a read. gSpi.index counts bytes since CS fell. With muxMode 1, the bytes 02
// A1 5A record target 2, set address 0x21 with the write bit, then store 0x5A in regs[0x21].
// Without it, the address comes first.
uint8_t spiByte(uint8_t out) {
    FtdiDouble &d = gDouble;
    int header = d.muxMode == 1 ? 1 : 0;
    uint8_t in = 0;
    if (gSpi.index < header) {
        d.muxTargets.push_back(out);
    } else if (gSpi.index == header) {
        gSpi.addr = out & 0x7F;
        gSpi.write = (out & 0x80) != 0;
    } else {
        if (gSpi.write)
            d.regs[gSpi.addr] = out;
        else
            in = d.regs[gSpi.addr];
        // Wraps from 0x7F to 0, which keeps a long burst inside the 128 registers.
        gSpi.addr = (gSpi.addr + 1) & 0x7F;
    }
    gSpi.index++;
    return in;
}

// MPSSE decoder over the accepted bytes not decoded yet (a command may be split over writes).
std::vector<uint8_t> gUndecoded;

void decode() {
    FtdiDouble &d = gDouble;
    const std::vector<uint8_t> &s = gUndecoded;
    // End of the last complete command. Bytes after it stay in gUndecoded until a later write
    // completes them.
    size_t decoded = 0;
    while (decoded < s.size()) {
        size_t at = decoded, left = s.size() - at;
        uint8_t op = s[at];
        size_t need = 1;
        switch (op) {
        case 0x8A:
        case 0x97:
        case 0x8D:
        case 0x85:
            break;
        // Bytes clocked in become readable only here. Without a 0x87 after a read command they
        // stay in pending and ftdi_read_data returns 0.
        case 0x87:
            d.answered.insert(d.answered.end(), d.pending.begin(), d.pending.end());
            d.pending.clear();
            break;
        case 0x86:
            need = 3;
            break;
        case 0x80: {
            need = 3;
            if (left < need)
                break;
            // CS is bit 3 of the value byte: 0x00 drives it low, 0x08 and 0x28 leave it high.
            bool low = (s[at + 1] & 0x08) == 0;
            if (s[at + 2] != 0xFB)
                d.faults.push_back("direction not 0xFB");
            // Only a falling edge starts a transaction. Repeating CS low keeps the address and
            // position reached so far.
            if (low && !d.csLow)
                gSpi = Spi{};
            d.csLow = low;
            break;
        }
        case 0x11:
        case 0x20:
        case 0x31: {
            // The length is unknown until its two bytes are here; need = 3 makes the check after
            // the switch stop the loop.
            if (left < 3) {
                need = 3;
                break;
            }
            // The length is sent low byte first and minus one: FF 03 is 0x03FF + 1 = 1024 bytes.
            size_t n = size_t(s[at + 1] | s[at + 2] << 8) + 1;
            // 0x20 only reads, so no data bytes follow its length.
            need = 3 + (op == 0x20 ? 0 : n);
            // Nothing is clocked until the whole command is present, so a command split over
            // several writes still reaches the registers just once.
            if (left < need)
                break;
            if (!d.csLow)
                d.faults.push_back("data clocked with CS high");
            for (size_t i = 0; i < n; i++) {
                uint8_t in = spiByte(op == 0x20 ? 0 : s[at + 3 + i]);
                if (op != 0x11)
                    d.pending.push_back(in);
            }
            break;
        }
        default:
            d.faults.push_back("unknown MPSSE command " + std::to_string(op));
            break;
        }
        // The breaks above leave only the switch; this one leaves the loop and keeps the
        // incomplete command.
        if (left < need)
            break;
        decoded = at + need;
    }
    gUndecoded.erase(gUndecoded.begin(), gUndecoded.begin() + long(decoded));
}

bool fails(const char *call) {
    return gDouble.failCall == call;
}

} // namespace

FtdiDouble &ftdiDouble() {
    return gDouble;
}

void ftdiDoubleReset() {
    gDouble = FtdiDouble{};
    gSpi = Spi{};
    gUndecoded.clear();
}

extern "C" {

struct ftdi_context *ftdi_new(void) {
    gDouble.contexts++;
    auto *ftdi = static_cast<struct ftdi_context *>(calloc(1, sizeof(struct ftdi_context)));
    // The tool runs in its own process, where a test cannot reach ftdiDouble(), so the environment
    // sets up the result here, before the open.
    const char *env = getenv("FTDI_DOUBLE_OPEN");
    if (env && !strcmp(env, "notfound"))
        gDouble.openResult = -3;
    if (env && !strcmp(env, "denied")) {
        gDouble.openResult = -4;
        gDouble.openErrno = EACCES;
    }
    if (env && !strcmp(env, "register1"))
        gDouble.regs[1] = 0x67;
    return ftdi;
}

void ftdi_free(struct ftdi_context *ftdi) {
    if (gDouble.usbOpen)
        gDouble.faults.push_back("context freed with the device still open");
    gDouble.contexts--;
    free(ftdi);
}

int ftdi_set_interface(struct ftdi_context *, enum ftdi_interface interface) {
    // Recorded even when the call is made to fail.
    gDouble.iface = interface;
    return fails("ftdi_set_interface") ? -1 : 0;
}

int ftdi_usb_open_desc_index(struct ftdi_context *, int vendor, int product, const char *,
                             const char *, unsigned int index) {
    gDouble.vid = vendor;
    gDouble.pid = product;
    gDouble.openIndex = int(index);
    if (gDouble.openResult < 0) {
        // openErrno is 0 unless a test sets it, so a plain openResult of -5 leaves errno cleared.
        errno = gDouble.openErrno;
        return gDouble.openResult;
    }
    gDouble.usbOpen = true;
    return 0;
}

int ftdi_usb_close(struct ftdi_context *) {
    gDouble.usbOpen = false;
    return 0;
}

int ftdi_usb_reset(struct ftdi_context *) {
    return fails("ftdi_usb_reset") ? -1 : 0;
}

int ftdi_tcioflush(struct ftdi_context *) {
    return fails("ftdi_tcioflush") ? -1 : 0;
}

int ftdi_set_latency_timer(struct ftdi_context *, unsigned char) {
    return fails("ftdi_set_latency_timer") ? -1 : 0;
}

int ftdi_set_bitmode(struct ftdi_context *, unsigned char, unsigned char mode) {
    // Only entering MPSSE mode can fail; a call with another mode still succeeds.
    return fails("ftdi_set_bitmode") && mode == BITMODE_MPSSE ? -1 : 0;
}

int ftdi_write_data(struct ftdi_context *, const unsigned char *buf, int size) {
    // Counted before any check, so refused calls count too. A test aims at the third write from
    // now with failWriteCall = writeCalls + 3.
    gDouble.writeCalls++;
    if (!gDouble.usbOpen) {
        gDouble.faults.push_back("write to a closed device");
        return -1;
    }
    if (gDouble.writeCalls == gDouble.failWriteCall)
        return -1;
    // With writeLimit 5, a 12-byte buffer takes three calls: 5, 5 and 2. Only the accepted bytes
    // are recorded and decoded.
    int n = gDouble.writeLimit > 0 && size > gDouble.writeLimit ? gDouble.writeLimit : size;
    gDouble.stream.insert(gDouble.stream.end(), buf, buf + n);
    gUndecoded.insert(gUndecoded.end(), buf, buf + n);
    decode();
    return n;
}

int ftdi_read_data(struct ftdi_context *, unsigned char *buf, int size) {
    static bool idle;
    if (gDouble.readNeverAnswers)
        return 0;
    int n = std::min<int>(size, int(gDouble.answered.size()));
    if (gDouble.readLimit > 0) {
        // The flag is kept between calls, so empty reads alternate with reads of up to readLimit
        // bytes. From idle = false, 8 answered bytes and readLimit 3 give 0, 3, 0, 3, 0, 2.
        idle = !idle;
        if (idle)
            return 0;
        n = std::min(n, gDouble.readLimit);
    }
    memcpy(buf, gDouble.answered.data(), size_t(n));
    gDouble.answered.erase(gDouble.answered.begin(), gDouble.answered.begin() + n);
    return n;
}

} // extern "C"
