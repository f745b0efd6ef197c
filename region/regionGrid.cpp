// What the fixed-grid plans (US915, AU915, CN470) share: the channel grid, device defaults with
// every channel on, and the 64+8 grid's channel switch-on and RX1.
#include "region/regionPlan.h"

#include "core/dbg.h"

// Puts the 500 kHz channels directly behind the 125 kHz ones, so a channel's number is its table
// index: with n125 = 64 the first wide channel is number 64. The mask arithmetic and the RX1
// formulas depend on this. n125 + n500 must not exceed REGION_BAND_CHANNELS_MAX.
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

// In a 72-channel grid block 4 starts at 64 and has 8 channels left, giving (1 << 8) - 1 = 0x00FF;
// block 5 starts at 80 and gives 0.
uint16_t regionGridBlockBits(const RegionState *state, size_t k) {
    size_t first = 16 * k;
    size_t n = state->plan->bandChannels;
    // Must come before the subtraction below, which is unsigned and would wrap for a block past
    // the end.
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
    // Clearing every word first leaves the blocks beyond the grid at zero.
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

void regionGrid72AddChannel(RegionState *state, const BandChannelConfig *config, const char *fn) {
    int ch = regionGridChannel(state, config->frequency);
    int freq = (int)config->frequency;
    if (ch < 0) {
        dbgPrint(regionLog(), DBG_ERR, "%s : Invalid Channel Freq %d\n", fn, freq);
        return;
    }
    if (ch < 64 && config->kind != LORA_MULTI) {
        dbgPrint(regionLog(), DBG_ERR, "%s : Channel %d - %d Modem Error\n", fn, ch, freq);
        return;
    }
    // All three settings must match, since a 500 kHz channel takes a single data rate.
    if (ch >= 64 && (config->kind != LORA_STD || config->bandwidth != GW_BW_500KHZ ||
                     config->datarate != GW_DR_SF8)) {
        dbgPrint(regionLog(), DBG_ERR, "%s : Channel %d - %d BW / SF Error\n", fn, ch, freq);
        return;
    }
    // Channel 65 is bit 1 of word 4.
    state->bandMask[(size_t)ch / 16] |= (uint16_t)(1u << (ch % 16));
    dbgPrint(regionLog(), DBG_INFO, "%s : Enable Channel %d - %d; ChannelsMask[%d] = %04X\n", fn,
             ch, freq, ch / 16, state->bandMask[(size_t)ch / 16]);
}

// Both failures return before out is written, so the caller's slot stays as it was.
int regionGrid72Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
                    const UplinkRadioInfo *uplink, const uint8_t *table, int rows, int cols,
                    const char *fn) {
    int ch = regionGridChannel(state, uplink->frequency);
    if (ch < 0) {
        return 1;
    }
    // Guards the table read below, which relies on rows and cols being the table's real size.
    if (uplink->dr < 0 || uplink->dr >= rows || radio->rx1_dr_offset >= cols) {
        dbgPrint(regionLog(), DBG_ERR, "%s: no RX1 data rate for DR%d offset %d", fn, uplink->dr,
                 radio->rx1_dr_offset);
        return 1;
    }
    // Channels 64 to 71 fold onto 0 to 7 as well, because 64 is a multiple of 8. The highest
    // result is 923300000 + 7 * 600000 = 927500000.
    out->frequency = 923300000 + 600000u * (uint32_t)(ch % 8);
    // The table is stored row by row: with 4 columns, DR2 at offset 1 reads element 2 * 4 + 1 = 9.
    out->dr = (int8_t)table[uplink->dr * cols + radio->rx1_dr_offset];
    return 0;
}
