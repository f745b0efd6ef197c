// What the fixed-grid plans (US915, AU915, CN470) share: the channel grid, device defaults with
// every channel on, and the LinkADR preparation when masks already agree.
#include "region/regionPlan.h"

void regionGridInit(RegionState *state, uint8_t n125, uint32_t f125, uint8_t range125, uint8_t n500,
                    uint32_t f500, uint8_t range500) {
    for (size_t i = 0; i < n125; i++) {
        state->band[i] = BandChannel{f125 + 200000u * (uint32_t)i, range125, 0};
    }
    for (size_t i = 0; i < n500; i++) {
        state->band[n125 + i] = BandChannel{f500 + 1600000u * (uint32_t)i, range500, 0};
    }
    state->bandMask.fill(0);
}

int regionGridChannel(const RegionState *state, uint32_t frequency) {
    return regionBandFindFrequency(state, frequency);
}

uint16_t regionGridBlockBits(const RegionState *state, size_t k) {
    size_t first = 16 * k;
    size_t n = state->plan->bandChannels;
    if (first >= n) {
        return 0;
    }
    size_t count = n - first < 16 ? n - first : 16;
    return (uint16_t)(count == 16 ? 0xFFFF : (1u << count) - 1);
}

void regionGridMoteDefaults(MoteRadio *radio, uint8_t blocks, uint32_t rx2Frequency,
                            int8_t rx2Datarate, uint8_t maxEirp) {
    radio->rx_delay = 1000000;
    radio->rx2_frequency = rx2Frequency;
    radio->rx2_datarate = rx2Datarate;
    radio->rx1_dr_offset = 0;
    radio->max_eirp = maxEirp;
    radio->mask_blocks = blocks;
    radio->chan_mask.fill(0);
    for (size_t k = 0; k < blocks; k++) {
        radio->chan_mask[k] = 0xFFFF;
    }
    if (blocks == 5) {
        radio->chan_mask[4] = 0x00FF; // channels 64-71; there are no channels 72-79
    }
    radio->channels.fill(BandChannel{});
    // A rejoin may take the band's mask again.
    radio->pending_answers = (uint8_t)(radio->pending_answers & ~REGION_MASK_REFUSED);
}

void regionGridLinkAdrPrepare(const RegionState *, MoteRadio *radio, uint8_t dr, uint8_t txPower) {
    // The masks are brought in line by regionMaskPlan; with equal masks block 0 repeats what
    // the device has.
    radio->pending_adr_dr = dr;
    radio->pending_adr_power = txPower;
    radio->pending_mask[0] = radio->chan_mask[0];
    radio->pending_mask_valid = 1;
}
