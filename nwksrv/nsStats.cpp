// Network-server statistics and the per-interval rate histories.
#include "nwksrv/nsInternal.h"

#include <ctime>

// Keeps the shared statistics block and counts events into a ring of fixed-width time slots. An
// add first moves the ring to the slot for the given time, clearing the slots it passes, then adds
// to it and returns the count the slot held before.
NsStatistics *nsStatistics() {
    return &gNs.stats;
}

void nsStatIntervalSet(uint32_t seconds) {
    if (seconds != 0) {
        gNs.statInterval = seconds;
    }
}

uint32_t nsStatIntervalGet() {
    return gNs.statInterval ? gNs.statInterval : NS_STAT_INTERVAL_DEFAULT;
}

namespace {

// Adds in 32 bits so that a full slot stays at 65535 instead of wrapping: 65530 plus 10 stores
// 65535 and returns 65530.
uint16_t slotAdd(RateHistory *h, uint16_t n) {
    uint16_t previous = h->slots[h->index];
    uint32_t sum = (uint32_t)previous + n;
    h->slots[h->index] = (uint16_t)(sum > UINT16_MAX ? UINT16_MAX : sum);
    return previous;
}

} // namespace

uint16_t nsRateHistoryAddAt(RateHistory *h, uint16_t n, uint32_t now) {
    if (h->start == 0 || h->width == 0) {
        h->index = 0;
        h->width = nsStatIntervalGet();
        // Aligned to a multiple of the width: now 1250 with width 600 gives 1200.
        h->start = now - now % h->width;
        return slotAdd(h, n);
    }
    if (now < h->start) {
        return slotAdd(h, n); // the clock stepped back: count in the current slot
    }
    uint32_t elapsed = now - h->start;
    if (elapsed > h->width) {
        uint32_t k = elapsed / h->width;
        if (k >= NS_RATE_SLOTS) {
            h->slots.fill(0);
            h->index = 0;
        } else {
            for (uint32_t i = 0; i < k; i++) {
                h->index = (uint16_t)((h->index + 1) % NS_RATE_SLOTS);
                h->slots[h->index] = 0;
            }
        }
        // Moves by whole intervals only, so the slot borders stay aligned.
        h->start += k * h->width;
    }
    return slotAdd(h, n);
}

uint16_t nsRateHistoryAdd(RateHistory *history, uint16_t n) {
    return nsRateHistoryAddAt(history, n, (uint32_t)time(nullptr));
}
