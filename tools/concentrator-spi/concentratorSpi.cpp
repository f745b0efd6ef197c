// concentrator-spi: reads and writes registers of a LoRa concentrator behind an FTDI bridge
// through concentrator-spi-ftdi. Exit status 0 done, 1 device error, 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spi-ftdi/ftdi_lgw_spi.h"

namespace {

// Checks the whole command line before the bridge is opened, so a usage error never reaches the
// device. After that it follows one path: open, a single register transfer, close, then print. The
// probe command has no transfer code of its own; it runs as a read with the preset address and
// count. The transfer result is judged only after the handle is closed, so success and failure
// release it alike.
const char kHelp[] =
    "NAME\n"
    "    concentrator-spi - register access to a LoRa concentrator over an FTDI SPI bridge\n"
    "\n"
    "SYNOPSIS\n"
    "    concentrator-spi [--index N] [--mux TARGET] probe\n"
    "    concentrator-spi [--index N] [--mux TARGET] read ADDR [COUNT]\n"
    "    concentrator-spi [--index N] [--mux TARGET] write ADDR BYTE...\n"
    "    concentrator-spi --help\n"
    "\n"
    "DESCRIPTION\n"
    "    Opens the FTDI bridge (USB 0403:6010, interface A, SPI mode 0 at 6 MHz), pulses the\n"
    "    concentrator's reset line (GPIOL1) and runs one command.\n"
    "\n"
    "    probe   reads register 1 (the chip version) and prints it.\n"
    "    read    prints COUNT registers (default 1) from ADDR on, 16 per line.\n"
    "    write   writes the BYTEs to ADDR and the registers after it.\n"
    "\n"
    "    ADDR is 0 to 127, BYTE 0 to 255, COUNT 1 to 65535; decimal, or hexadecimal with 0x.\n"
    "\n"
    "OPTIONS\n"
    "    --index N      open the N-th matching bridge (default 0).\n"
    "    --mux TARGET   multiplexed SPI: TARGET (0 to 255) goes before each address byte.\n"
    "    --help         this text.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 done, 1 device error (not found, permission denied, transfer failed), 2 usage.\n"
    "\n"
    "FILES\n"
    "    A bridge that is found but cannot be opened needs a udev rule giving your user access\n"
    "    to its USB node, see examples/udev/99-concentrator-spi.rules.\n";

// Accepts the text only when strtol consumes all of it and the value lies in 0..max. An empty text
// leaves end at s, and "12x" leaves end at the x; both are refused. errno is cleared first because
// strtol sets it on overflow but does not reset it. *out is written only on success, so a default
// held by the caller survives a refusal.
bool number(const char *s, long max, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || end == s || *end || v < 0 || v > max)
        return false;
    *out = v;
    return true;
}

int usage(const char *why) {
    fprintf(stderr, "concentrator-spi: %s (see --help)\n", why);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // -1 stands for "no --mux given"; 0 cannot do that, since it is a valid target.
    long index = 0, mux = -1;
    int i = 1;
    // Options end at the first argument without "--"; whatever follows the command word is that
    // command's argument.
    for (; i < argc && !strncmp(argv[i], "--", 2); i++) {
        std::string opt = argv[i];
        if (opt == "--help") {
            fputs(kHelp, stdout);
            return 0;
        }
        // Tested after --help, which takes no value; the options below all read the next argument.
        if (i + 1 >= argc)
            return usage(("missing value of " + opt).c_str());
        if (opt == "--index") {
            if (!number(argv[++i], 255, &index))
                return usage("bad --index");
        } else if (opt == "--mux") {
            if (!number(argv[++i], 255, &mux))
                return usage("bad --mux");
        } else {
            return usage(("unknown option " + opt).c_str());
        }
    }
    if (i >= argc)
        return usage("no command");
    std::string cmd = argv[i++];
    std::vector<const char *> args(argv + i, argv + argc);

    // These defaults are what probe uses: one register from address 1. A read without COUNT also
    // keeps count at 1.
    long addr = 1, count = 1;
    std::vector<uint8_t> bytes;
    if (cmd == "probe") {
        if (!args.empty())
            return usage("probe takes no arguments");
    } else if (cmd == "read") {
        // The order of the tests matters: args[0] and args[1] are touched only once the size shows
        // they exist. number() lets 0 through, so a zero count is refused separately.
        if (args.empty() || args.size() > 2 || !number(args[0], 127, &addr) ||
            (args.size() == 2 && (!number(args[1], 65535, &count) || count == 0)))
            return usage("read ADDR [COUNT]");
    } else if (cmd == "write") {
        if (args.size() < 2 || !number(args[0], 127, &addr))
            return usage("write ADDR BYTE...");
        for (size_t k = 1; k < args.size(); k++) {
            long b;
            // The length is later passed as a uint16_t, so a longer list must be stopped here or
            // the cast would cut it.
            if (!number(args[k], 255, &b) || bytes.size() >= 65535)
                return usage("write ADDR BYTE...");
            bytes.push_back(uint8_t(b));
        }
    } else {
        return usage(("unknown command " + cmd).c_str());
    }

    void *spi = nullptr;
    if (ftdi_lgw_spi_open(&spi, int(index)) < 0) {
        // Relies on errno as the open call left it, so nothing that may change errno should come
        // between the two.
        if (errno == ENODEV)
            fprintf(stderr, "concentrator-spi: FTDI bridge %ld not found\n", index);
        else if (errno == EACCES)
            fprintf(stderr,
                    "concentrator-spi: FTDI bridge %ld: permission denied (needs a udev rule, "
                    "see --help)\n",
                    index);
        else
            fprintf(stderr, "concentrator-spi: FTDI bridge %ld cannot be opened\n", index);
        return 1;
    }
    uint8_t muxMode = mux >= 0 ? 1 : 0;
    uint8_t target = mux >= 0 ? uint8_t(mux) : 0;
    int rc;
    // Sized to the count so that a burst read has room for every register. For write, count is
    // still 1 and the buffer goes unused.
    std::vector<uint8_t> data(size_t(count), 0);
    // One byte or one register takes the single-access call; longer transfers take the burst call
    // with a length.
    if (cmd == "write")
        rc = bytes.size() == 1 ? ftdi_lgw_spi_w(spi, muxMode, target, uint8_t(addr), bytes[0])
                               : ftdi_lgw_spi_wb(spi, muxMode, target, uint8_t(addr), bytes.data(),
                                                 uint16_t(bytes.size()));
    else if (count == 1)
        rc = ftdi_lgw_spi_r(spi, muxMode, target, uint8_t(addr), data.data());
    else
        rc = ftdi_lgw_spi_rb(spi, muxMode, target, uint8_t(addr), data.data(), uint16_t(count));
    ftdi_lgw_spi_close(spi);
    if (rc < 0) {
        fprintf(stderr, "concentrator-spi: %s failed\n", cmd.c_str());
        return 1;
    }
    if (cmd == "probe") {
        printf("register 1: 0x%02x\n", data[0]);
    } else if (cmd == "read") {
        // The separator goes before each value: none at k = 0, a line break at 16, 32 and so on, a
        // space elsewhere. With 17 registers the last one stands alone on the second line.
        for (size_t k = 0; k < data.size(); k++)
            printf("%s%02x", k % 16 ? " " : k ? "\n" : "", data[k]);
        printf("\n");
    }
    return 0;
}
