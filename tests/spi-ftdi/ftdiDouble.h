// A double of libftdi1, linked instead of it: it keeps the bytes written, decodes the MPSSE
// commands (FTDI AN 108) into SPI transactions against a register file, answers reads, and
// injects failures and short counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FtdiDouble {
    // set-up of the next open
    int openResult = 0;    // ftdi_usb_open_desc_index's result
    int openErrno = 0;     // errno left by a failed open
    std::string failCall;  // "ftdi_usb_reset", "ftdi_set_bitmode", ... fails
    int failWriteCall = 0; // the n-th ftdi_write_data call (1-based) fails
    int writeLimit = 0;    // >0: every write takes at most this many bytes
    int readLimit = 0;     // >0: every read gives at most this many bytes, every other read none
    bool readNeverAnswers = false;
    int muxMode = 0; // 1: the first byte of a transaction is the mux target

    // observed
    std::vector<uint8_t> stream; // every byte accepted by ftdi_write_data
    int writeCalls = 0;
    bool usbOpen = false;
    int contexts = 0; // ftdi_new minus ftdi_free
    int openIndex = -1;
    int vid = 0, pid = 0, iface = 0;
    bool csLow = false;
    std::vector<std::string> faults; // data clocked with CS high, unknown commands, ...

    // the concentrator
    uint8_t regs[128] = {};
    std::vector<uint8_t> muxTargets; // target of each transaction (mux mode)
    std::vector<uint8_t> answered;   // bytes queued for ftdi_read_data
    std::vector<uint8_t> pending;    // answered before the next send-immediate
};

// The one double of the process, reset by ftdiDoubleReset(); the tool form reads
// FTDI_DOUBLE_OPEN=notfound|denied from the environment.
FtdiDouble &ftdiDouble();
void ftdiDoubleReset();
