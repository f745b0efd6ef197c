// Inside the network server: its one state record.
#pragma once

#include "nwksrv/nwksrv.h"

#include <memory>
#include <vector>

struct DbgModule;

struct NsState {
    DbgModule *log; // "nwkSrv"
    std::array<Mote *, NS_INDEX_BUCKETS> euiIndex;
    std::array<Mote *, NS_ADDR_INDEX_BUCKETS> addrIndex;
    Application *apps; // newest first
    uint32_t nwkAddrCounter;
    uint32_t statInterval; // seconds, never 0
    NsStatistics stats;
    EvloopCallback gatherHandler;
    EvloopCallback appGatherHandler;
    EvloopCallback txFallbackHandler;
    // Device names, packed one after another (nsMoteNameIntern); emptied by nsMoteNamesClear.
    std::vector<std::unique_ptr<char[]>> nameBlocks;
    char *nameNext;       // first free byte of the newest block; null before the first
    size_t nameBlockFree; // bytes left there
};

extern NsState gNs;

DbgModule *nsLog();

// Start-up reading (nsConfigRead.cpp) as the start-up steps need it: whether the document
// had the "application" list, and forgetting what was read.
bool nsDevicesRead();
void nsConfigReadReset();
