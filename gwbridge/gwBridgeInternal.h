// The gateway bridge's state record and helpers shared by its sources.
#pragma once

#include "core/bufio.h"
#include "core/dbg.h"
#include "core/unique.h"
#include "gwbridge/gwbridge.h"

#include <json-c/json.h>

#include <memory>

struct GwBridgeState {
    bool initialised;
    DbgModule *log;
    GwBridgeConfig config;
    int sockFd;            // -1 when closed; owned by the reader while it runs
    BufRd reader;          // "gwbridge-rd", datagram mode
    bool readerUp;         // reader created and not yet destroyed
    size_t learntGateways; // gateways created from senders not in "gwlist"
    size_t refusedGateways;
};

GwBridgeState &gwBridgeState();
DbgModule *gwBridgeLog();

// Parses `len` bytes of JSON text (no terminator needed). Null when it is not one value.
JsonPtr gwBridgeJsonParse(const uint8_t *text, size_t len);
