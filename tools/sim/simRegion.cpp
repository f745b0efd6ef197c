// The band plans as devices see them (LoRaWAN Regional Parameters 1.0.2rB, RU864 1.0.3revA):
// channels, data rates, payload sizes, RX1 rules, the MAC requests that change them, and the
// channels the simulated gateways listen on. FSK uplinks are not simulated.
#include "tools/sim/simRegion.h"

#include "tools/sim/sim.h"

#include <json-c/json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Picked per plan in kPlans and worked out in simRegionRx1Dr, which turns the uplink's data rate
// and the RX1 offset into the downlink rate of the first window.
enum SimRx1Rule : uint8_t {
    RX1_MINUS,     // max(0, dr - offset), capped at rx1Max
    RX1_EFFECTIVE, // AS923/IN865: min(5, max(minDr, dr - e[offset]))
    RX1_US915,     // 10 + dr - offset within 8..13
    RX1_AU915,     // 8 + dr - offset within 8..13
};

// One entry of a data rate table. Value-initialised entries have sf 0, so rates left out of a
// plan's table count as undefined. Bandwidth is in kHz here but in Hz in the gateway channels.
struct SimDr {
    int sf;    // 0: undefined, -1: FSK
    int bwKHz; // 125, 250, 500
};

// Constant description of one band; a device points at it from its radio state, and what the
// network changes is kept in the device. Rows of kPlans are filled by position, so a field added
// or moved here has to be added or moved in each row.
struct SimPlan {
    const char *name;
    // True: channels are computed from an index on the fixed grids. False: the device keeps a list
    // of 16 channel slots that the network can fill.
    bool grid;
    SimDr dr[16];
    int upDrMax;
    // Zero marks a rate that simRegionUplink has to skip.
    int n[16];      // largest FRMPayload per DR (uplink dwell off)
    // A rate with 0 here drops out while uplink dwell is on: in AS923 that leaves DR2 as the
    // slowest.
    int nDwell[16]; // with uplink dwell on (AS923, AU915)
    uint32_t defaults[3];
    int nDefaults;
    uint32_t rx2Freq;
    int rx2Dr;
    // Settings a device starts with; TxParamSetupReq can change them where txParam is set.
    uint8_t upDwell, downDwell;
    int maxPower;
    uint32_t bandLow, bandHigh; // frequencies a device accepts
    SimRx1Rule rx1;
    int rx1Max;
    int rx1OffsetMax;
    bool txParam;
    // Fixed grids: 125 kHz grid, 500 kHz grid, the DRs each carries, RX1 grid.
    int n125;
    uint32_t f125;
    int n500;
    uint32_t f500;
    // Highest rate of the 125 kHz channels, which carry DR0 up to this one. The 500 kHz channels
    // carry dr500 and nothing else.
    int dr125Max;
    int dr500;
    // A grid uplink on channel ch is answered in RX1 on rx1Base + rx1Step * (ch % rx1Count).
    uint32_t rx1Base, rx1Step;
    int rx1Count;
    SimGwChannel gw[12];
    int nGw;
};

namespace {

constexpr SimDr L125(int sf) {
    return {sf, 125};
}
// The last entry is FSK: it is a defined rate, so channel ranges may name it, but simRegionUplink
// passes it over because its sf is not positive.
constexpr SimDr kEuDr[] = {L125(12), L125(11), L125(10), L125(9),
                           L125(8),  L125(7),  {7, 250}, {-1, 0}};
// Macros, because an array member cannot be initialised from another array; the entries have to be
// spelled out in each row.
#define EU_DRS kEuDr[0], kEuDr[1], kEuDr[2], kEuDr[3], kEuDr[4], kEuDr[5], kEuDr[6], kEuDr[7]
#define EU_N 51, 51, 51, 115, 242, 242, 242, 242
// A multi-rate gateway channel. Bandwidth and spreading factor stay 0 because simRegionHeard does
// not read them for such channels.
#define M(f)                                                                                       \
    { f, true, 0, 0 }

// clang-format off
// Fields: name, grid, DR table, highest uplink DR, N per DR (dwell off, on), default channels,
// RX2, dwell, highest power index, band, RX1 rule, RX1 cap, highest RX1 offset, TxParamSetup;
// fixed grids: 125 and 500 kHz grids, their rates, RX1 grid; the simulated gateway's channels.
const SimPlan kPlans[] = {
    {"EU868", false, {EU_DRS}, 7, {EU_N}, {EU_N}, {868100000, 868300000, 868500000}, 3,
     869525000, 0, 0, 0, 7, 863000000, 870000000, RX1_MINUS, 7, 5, false,
     0, 0, 0, 0, 0, 0, 0, 0, 0,
     {M(868100000), M(868300000), M(868500000), M(867100000), M(867300000), M(867500000),
      M(867700000), M(867900000), {868300000, false, 250000, 7}}, 9},
    {"US915", true,
     {L125(10), L125(9), L125(8), L125(7), {8, 500}, {}, {}, {}, {12, 500}, {11, 500}, {10, 500},
      {9, 500}, {8, 500}, {7, 500}}, 4,
     {11, 53, 125, 242, 242}, {11, 53, 125, 242, 242}, {}, 0, 923300000, 8, 0, 0, 10,
     902000000, 928000000, RX1_US915, 13, 3, false,
     64, 902300000, 8, 903000000, 3, 4, 923300000, 600000, 8,
     {M(903900000), M(904100000), M(904300000), M(904500000), M(904700000), M(904900000),
      M(905100000), M(905300000), {904600000, false, 500000, 8}}, 9},
    {"AU915", true,
     {L125(12), L125(11), L125(10), L125(9), L125(8), L125(7), {8, 500}, {}, {12, 500}, {11, 500},
      {10, 500}, {9, 500}, {8, 500}, {7, 500}}, 6,
     {51, 51, 51, 115, 242, 242, 242}, {0, 0, 11, 53, 125, 242, 242}, {}, 0, 923300000, 8, 1, 0,
     10, 915000000, 928000000, RX1_AU915, 13, 5, true,
     64, 915200000, 8, 915900000, 5, 6, 923300000, 600000, 8,
     {M(916800000), M(917000000), M(917200000), M(917400000), M(917600000), M(917800000),
      M(918000000), M(918200000), {917500000, false, 500000, 8}}, 9},
    {"CN470", true, {L125(12), L125(11), L125(10), L125(9), L125(8), L125(7)}, 5,
     {51, 51, 51, 115, 222, 222}, {51, 51, 51, 115, 222, 222}, {}, 0, 505300000, 0, 0, 0, 7,
     470000000, 510000000, RX1_MINUS, 5, 5, false,
     96, 470300000, 0, 0, 5, -1, 500300000, 200000, 48,
     {M(470300000), M(470500000), M(470700000), M(470900000), M(471100000), M(471300000),
      M(471500000), M(471700000)}, 8},
    {"IN865", false, {kEuDr[0], kEuDr[1], kEuDr[2], kEuDr[3], kEuDr[4], kEuDr[5], {}, kEuDr[7]}, 7,
     {51, 51, 51, 115, 242, 242, 0, 242}, {51, 51, 51, 115, 242, 242, 0, 242},
     {865062500, 865402500, 865985000}, 3, 866550000, 2, 0, 0, 10, 865000000, 867000000,
     RX1_EFFECTIVE, 5, 7, false,
     0, 0, 0, 0, 0, 0, 0, 0, 0,
     {M(865062500), M(865402500), M(865985000), M(866185000), M(866385000), M(866585000),
      M(866785000), M(866985000)}, 8},
    {"AS923", false, {EU_DRS}, 7, {EU_N}, {0, 0, 11, 53, 125, 242, 242, 242},
     {923200000, 923400000}, 2, 923200000, 2, 1, 1, 7, 915000000, 928000000, RX1_EFFECTIVE, 5, 7,
     true,
     0, 0, 0, 0, 0, 0, 0, 0, 0,
     {M(923200000), M(923400000), M(922000000), M(922200000), M(922400000), M(922600000),
      M(922800000), {922100000, false, 250000, 7}}, 8},
    {"KR920", false, {L125(12), L125(11), L125(10), L125(9), L125(8), L125(7)}, 5,
     {51, 51, 51, 115, 242, 242}, {51, 51, 51, 115, 242, 242},
     {922100000, 922300000, 922500000}, 3, 921900000, 0, 0, 0, 7, 920900000, 923300000,
     RX1_MINUS, 5, 5, false,
     0, 0, 0, 0, 0, 0, 0, 0, 0,
     {M(922100000), M(922300000), M(922500000), M(922700000), M(922900000), M(923100000),
      M(923300000), M(921100000), M(921300000)}, 9},
    {"EU433", false, {EU_DRS}, 7, {EU_N}, {EU_N}, {433175000, 433375000, 433575000}, 3, 434665000,
     0, 0, 0, 5, 433175000, 434665000, RX1_MINUS, 7, 5, false,
     0, 0, 0, 0, 0, 0, 0, 0, 0,
     {M(433175000), M(433375000), M(433575000), M(433775000), M(433975000), M(434175000),
      M(434375000), M(434575000)}, 8},
    {"RU864", false, {EU_DRS}, 7, {EU_N}, {EU_N}, {868900000, 869100000}, 2, 869100000, 0, 0, 0,
     7, 864000000, 870000000, RX1_MINUS, 7, 5, false,
     0, 0, 0, 0, 0, 0, 0, 0, 0,
     {M(868900000), M(869100000), M(864100000), M(864300000), M(864500000), M(864700000),
      M(864900000), M(866100000)}, 8},
};
// clang-format on

void answer(SimDevice *d, const uint8_t *cmd, size_t len) {
    // An answer that does not fit in the FOpts buffer is left out whole, so the buffer holds
    // complete commands.
    if (d->foptsLen + len <= SIM_FOPTS_MAX) {
        memcpy(d->fopts + d->foptsLen, cmd, len);
        d->foptsLen = static_cast<uint8_t>(d->foptsLen + len);
    }
}

// Grid channel of a frequency, or -1.
int gridChannel(const SimPlan *p, uint32_t f) {
    // The lower bound is tested first because the unsigned subtraction would wrap. In US915,
    // 904600000 lies 11.5 steps up the 125 kHz grid and misses it, but is step 1 of the 500 kHz
    // grid, which gives channel 64 + 1 = 65.
    if (f >= p->f125 && (f - p->f125) % 200000 == 0 &&
        static_cast<int>((f - p->f125) / 200000) < p->n125) {
        return static_cast<int>((f - p->f125) / 200000);
    }
    if (p->n500 > 0 && f >= p->f500 && (f - p->f500) % 1600000 == 0 &&
        static_cast<int>((f - p->f500) / 1600000) < p->n500) {
        return p->n125 + static_cast<int>((f - p->f500) / 1600000);
    }
    return -1;
}

// Inverse of gridChannel for a valid index; the range is not checked. US915 channel 8 gives
// 902300000 + 8 * 200000 = 903900000.
uint32_t gridFreq(const SimPlan *p, int ch) {
    return ch < p->n125 ? p->f125 + 200000u * static_cast<uint32_t>(ch)
                        : p->f500 + 1600000u * static_cast<uint32_t>(ch - p->n125);
}

// Channel 17 is bit 1 of word 1. The index has to stay below 96.
bool bit(const std::array<uint16_t, 6> &m, int ch) {
    return (m[static_cast<size_t>(ch / 16)] >> (ch % 16)) & 1u;
}

bool drDefined(const SimPlan *p, int dr) {
    return dr >= 0 && dr <= 15 && p->dr[dr].sf != 0;
}

// Whether channel `ch` (grid index or channel-list entry) carries `dr` for uplinks.
bool carries(const SimDeviceRadio &r, int ch, int dr) {
    const SimPlan *p = r.plan;
    // Rates above upDrMax can be defined and still be for downlinks alone, as DR8 to DR13 in
    // US915.
    if (dr < 0 || dr > p->upDrMax || !drDefined(p, dr)) {
        return false;
    }
    if (p->grid) {
        return ch < p->n125 ? dr <= p->dr125Max : dr == p->dr500;
    }
    // Frequency 0 marks an empty slot. The range byte holds the lowest rate in its low nibble and
    // the highest in its high nibble, so 0x50 allows DR0 to DR5.
    return r.chFreq[static_cast<size_t>(ch)] != 0 &&
           (r.chRange[static_cast<size_t>(ch)] & 0x0F) <= dr &&
           dr <= (r.chRange[static_cast<size_t>(ch)] >> 4);
}

int channelCount(const SimPlan *p) {
    return p->grid ? p->n125 + p->n500 : 16;
}

// A data rate the device may use with this mask (and dwell).
bool usable(const SimDeviceRadio &r, const std::array<uint16_t, 6> &mask, int dr) {
    // With dwell off, 1 merely stands for "not excluded". An out-of-range rate reads entry 0 here
    // so that the table is not overrun, and is refused on the next line.
    int payload = r.upDwell ? r.plan->nDwell[dr < 0 || dr > 15 ? 0 : dr] : 1;
    if (dr < 0 || dr > 15 || payload == 0) {
        return false;
    }
    for (int ch = 0; ch < channelCount(r.plan); ch++) {
        if (bit(mask, ch) && carries(r, ch, dr)) {
            return true;
        }
    }
    return false;
}

void defaults(SimDevice *d) {
    SimDeviceRadio &r = d->radio;
    const SimPlan *p = r.plan;
    r.chFreq.fill(0);
    r.chRange.fill(0);
    r.mask.fill(0);
    if (p->grid) {
        // Devices are built for the network's sub-band: the gateway's 125 kHz channels, and
        // every 500 kHz channel (the network narrows those).
        for (int i = 0; i < p->nGw; i++) {
            // In US915 the gateway's channels 903900000 to 905300000 map to 8 to 15, so word 0
            // becomes 0xFF00. Its 500 kHz channel maps to 65 and is left to the next loop.
            int ch = gridChannel(p, p->gw[i].freq);
            if (ch >= 0 && ch < p->n125) {
                r.mask[static_cast<size_t>(ch / 16)] |= static_cast<uint16_t>(1u << (ch % 16));
            }
        }
        for (int ch = p->n125; ch < p->n125 + p->n500; ch++) {
            r.mask[static_cast<size_t>(ch / 16)] |= static_cast<uint16_t>(1u << (ch % 16));
        }
    } else {
        for (int i = 0; i < p->nDefaults; i++) {
            r.chFreq[static_cast<size_t>(i)] = p->defaults[i];
            r.chRange[static_cast<size_t>(i)] = 0x50;
            r.mask[0] |= static_cast<uint16_t>(1u << i);
        }
    }
    r.rx2Freq = p->rx2Freq;
    r.upDwell = p->upDwell;
    r.downDwell = p->downDwell;
    r.power = 0;
    d->rx2Dr = static_cast<uint8_t>(p->rx2Dr);
    d->rx1DrOffset = 0;
    d->rxDelayUs = 1000000;
    // The fastest 125 kHz rate.
    d->dr = p->grid ? p->dr125Max : 5;
}

bool channelListFreqOk(const SimPlan *p, uint32_t f) {
    return f >= p->bandLow && f <= p->bandHigh;
}

// LinkADRReq block (LoRaWAN 1.0.2 §5.2): the whole block is applied, or none of it.
size_t linkAdrBlock(SimDevice *d, const uint8_t *p, size_t len) {
    SimDeviceRadio &r = d->radio;
    const SimPlan *plan = r.plan;
    size_t count = 0;
    // The length test comes first so that the command byte is not read past the end.
    while ((count + 1) * 5 <= len && p[count * 5] == 0x03) {
        count++;
    }
    // Later requests build on what earlier ones left in this copy; a refused block leaves the
    // device's own mask as it was.
    std::array<uint16_t, 6> mask = r.mask;
    bool maskOk = true;
    int dr = 0, power = 0;
    for (size_t i = 0; i < count; i++) {
        const uint8_t *a = p + i * 5 + 1;
        // Rate and power are overwritten by each request, so those of the last one count. A byte
        // of 0x52 asks for DR5 and power index 2.
        dr = a[0] >> 4;
        power = a[0] & 0x0F;
        uint16_t chMask = static_cast<uint16_t>(a[1] | a[2] << 8);
        int cntl = (a[3] >> 4) & 0x07;
        if (!plan->grid) {
            if (cntl == 0) {
                mask[0] = chMask;
            } else if (cntl == 6) {
                // ChMaskCntl 6 switches on the defined channels and ignores the mask sent with it.
                mask[0] = 0;
                for (int ch = 0; ch < 16; ch++) {
                    if (r.chFreq[static_cast<size_t>(ch)]) {
                        mask[0] |= static_cast<uint16_t>(1u << ch);
                    }
                }
            } else {
                maskOk = false;
            }
        } else if (plan->n500 > 0) { // US915, AU915
            // Values 0 to 3 replace one word of 125 kHz channels, while 6 and 7 set or clear those
            // four words and take the 500 kHz channels from the mask. So 7 with 0x0002 followed by
            // 0 with 0xFF00 leaves channels 65 and 8 to 15.
            if (cntl <= 3) {
                mask[static_cast<size_t>(cntl)] = chMask;
            } else if (cntl == 4) {
                mask[4] = chMask & 0x00FF;
                // The upper byte would name channels 72 to 79, which the grid does not have.
                maskOk = maskOk && (chMask & 0xFF00) == 0;
            } else if (cntl == 6 || cntl == 7) {
                for (size_t k = 0; k < 4; k++) {
                    mask[k] = cntl == 6 ? 0xFFFF : 0;
                }
                mask[4] = chMask & 0x00FF;
            } else {
                maskOk = false;
            }
        } else { // CN470
            // Six words of 16 cover the 96 channels of the plan.
            if (cntl <= 5) {
                mask[static_cast<size_t>(cntl)] = chMask;
            } else if (cntl == 6) {
                mask.fill(0xFFFF);
            } else {
                maskOk = false;
            }
        }
    }
    // Only defined channels, and at least one.
    bool any = false;
    // Checked on the finished mask rather than per request, since a mask may be empty halfway
    // through the block, for example after ChMaskCntl 7.
    for (int ch = 0; ch < 96; ch++) {
        if (bit(mask, ch)) {
            if (ch >= channelCount(plan) ||
                (!plan->grid && r.chFreq[static_cast<size_t>(ch)] == 0)) {
                maskOk = false;
            }
            any = true;
        }
    }
    maskOk = maskOk && any;
    // If the mask is refused, the rate is judged against the mask still in force, so the two
    // status bits report separate faults.
    bool drOk = usable(r, maskOk ? mask : r.mask, dr);
    bool powerOk = power <= plan->maxPower;
    // Bit 2 is power, bit 1 data rate, bit 0 mask: 6 means that just the mask was refused.
    // Anything but 7 changes nothing.
    uint8_t status = static_cast<uint8_t>((powerOk ? 4 : 0) | (drOk ? 2 : 0) | (maskOk ? 1 : 0));
    if (status == 7) {
        r.mask = mask;
        d->dr = dr;
        r.power = static_cast<uint8_t>(power);
    }
    // The network gets one answer per request, each with the status of the whole block.
    for (size_t i = 0; i < count; i++) {
        const uint8_t ans[] = {0x03, status};
        answer(d, ans, sizeof ans);
    }
    return count * 5;
}

} // namespace

// The match is exact and case-sensitive; an unknown name gives null.
const SimPlan *simPlanFind(const std::string &name) {
    for (const SimPlan &p : kPlans) {
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

// A null plan is reported as EU868. Device setup, join accept, MAC and downlink checks here accept
// null and do no region work, but transmitting and the RX1 helpers need a real plan.
const char *simPlanName(const SimPlan *plan) {
    return plan ? plan->name : "EU868";
}

std::vector<SimGwChannel> simPlanGatewayChannels(const SimPlan *plan) {
    std::vector<SimGwChannel> out;
    if (plan) {
        out.assign(plan->gw, plan->gw + plan->nGw);
    }
    return out;
}

// Clearing the radio state also clears its plan pointer, so the pointer has to be set before
// defaults() reads it.
void simRegionDeviceInit(SimDevice *d, const SimPlan *plan) {
    d->radio = SimDeviceRadio{};
    d->radio.plan = plan;
    if (plan) {
        defaults(d);
    }
}

int simRegionJoinAccept(SimDevice *d, const uint8_t *cfList) {
    SimDeviceRadio &r = d->radio;
    if (!r.plan) {
        return 0;
    }
    // defaults() overwrites these five, so the values the device holds on entry are put back after
    // the channels are reset.
    uint8_t offset = d->rx1DrOffset, rx2 = d->rx2Dr;
    uint32_t delay = d->rxDelayUs;
    int dr = d->dr;
    uint64_t early = r.unheardEarly;
    defaults(d);
    d->rx1DrOffset = offset;
    d->rx2Dr = rx2;
    d->rxDelayUs = delay;
    d->dr = dr;
    r.unheardEarly = early;
    // Starts the grace period of simRegionTransmit anew for this session.
    r.dataDownlinks = 0;
    if (!cfList) {
        return 0;
    }
    if (r.plan->grid || cfList[15] != 0) {
        return -1; // fixed grids take no CFList; type 0 is the frequency list
    }
    for (int i = 0; i < 5; i++) {
        // Three bytes, lowest first, in units of 100 Hz: 18 4F 84 is 0x844F18 = 8671000, or
        // 867100000 Hz.
        uint32_t f = (cfList[3 * i] | cfList[3 * i + 1] << 8 | cfList[3 * i + 2] << 16) * 100u;
        // List entries follow the default channels: the first becomes channel 3 in EU868 and
        // channel 2 in AS923. An entry of 0 leaves its slot empty without shifting the later ones.
        size_t ch = static_cast<size_t>(r.plan->nDefaults + i);
        if (f == 0) {
            continue;
        }
        if (!channelListFreqOk(r.plan, f)) {
            return -1;
        }
        r.chFreq[ch] = f;
        r.chRange[ch] = 0x50;
        r.mask[0] |= static_cast<uint16_t>(1u << ch);
    }
    return 0;
}

int simRegionUplink(SimDevice *d, std::mt19937 &rng, size_t frameSize, uint32_t *freq, int *sf,
                    int *bwKHz) {
    SimDeviceRadio &r = d->radio;
    const SimPlan *p = r.plan;
    int macPayload = static_cast<int>(frameSize) - 5; // MHDR and MIC
    // Starts at the device's rate and goes up until the frame fits and an enabled channel carries
    // the rate. d->dr itself stays, so a long frame speeds up just its own transmission.
    for (int dr = std::max(0, d->dr); dr <= p->upDrMax; dr++) {
        int n = r.upDwell ? p->nDwell[dr] : p->n[dr];
        // The 8 bytes are the 7 of FHDR without options plus FPort. In EU868 DR0 to DR2 take 51 +
        // 8 = 59, so a 64-byte frame (59 without MHDR and MIC) still goes at DR0, and a 65-byte
        // one moves to DR3.
        if (p->dr[dr].sf <= 0 || n == 0 || macPayload > n + 8 || !usable(r, r.mask, dr)) {
            continue;
        }
        std::vector<int> chans;
        for (int ch = 0; ch < channelCount(p); ch++) {
            if (bit(r.mask, ch) && carries(r, ch, dr)) {
                chans.push_back(ch);
            }
        }
        // The list cannot be empty: usable() has found a channel with the same two tests, so the
        // modulo has a nonzero divisor.
        int ch = chans[rng() % chans.size()];
        *freq = p->grid ? gridFreq(p, ch) : r.chFreq[static_cast<size_t>(ch)];
        *sf = p->dr[dr].sf;
        *bwKHz = p->dr[dr].bwKHz;
        // Kept for simRegionDownOk, which derives the RX1 frequency and rate from the last uplink.
        r.txFreq = *freq;
        r.txDr = dr;
        return 0;
    }
    return -1;
}

bool simRegionHeard(const SimPlan *p, uint32_t freq, int dr) {
    for (int i = 0; i < p->nGw; i++) {
        const SimGwChannel &c = p->gw[i];
        // Goes on after a channel that does not fit, since a frequency can be listed twice: EU868
        // has 868300000 both as a multi-rate channel and as SF7 at 250 kHz.
        if (c.freq != freq) {
            continue;
        }
        if (c.multi && p->dr[dr].bwKHz == 125) {
            return true;
        }
        if (!c.multi && c.sf == p->dr[dr].sf && c.bwHz == p->dr[dr].bwKHz * 1000) {
            return true;
        }
    }
    return false;
}

// Handles one command, or a whole LinkADRReq block, at p and queues the answer. Returns the bytes
// used; 0 means no plan, a truncated command or one that is not handled here, so a caller must not
// loop on 0.
size_t simRegionMac(SimDevice *d, const uint8_t *p, size_t len) {
    SimDeviceRadio &r = d->radio;
    const SimPlan *plan = r.plan;
    if (!plan || len == 0) {
        return 0;
    }
    switch (p[0]) {
    case 0x03:
        return len >= 5 ? linkAdrBlock(d, p, len) : 0;
    case 0x05: { // RXParamSetupReq
        if (len < 5) {
            return 0;
        }
        // Offset and RX2 rate share this byte: 0x23 is offset 2 and DR3.
        int offset = (p[1] >> 4) & 0x07;
        int rx2 = p[1] & 0x0F;
        uint32_t f = (p[2] | p[3] << 8 | p[4] << 16) * 100u;
        bool freqOk = f >= plan->bandLow && f <= plan->bandHigh;
        if (plan->grid) { // downlink channels
            freqOk = f >= plan->rx1Base &&
                     f <= plan->rx1Base + plan->rx1Step * static_cast<uint32_t>(plan->rx1Count);
        }
        // In US915 and AU915 the rates below 8 are for uplinks, so RX2 may not use them. CN470 has
        // no 500 kHz grid and uses the same rates both ways.
        bool drOk = drDefined(plan, rx2) && (!plan->grid || plan->n500 == 0 || rx2 >= 8);
        bool offOk = offset <= plan->rx1OffsetMax;
        uint8_t status = static_cast<uint8_t>((offOk ? 4 : 0) | (drOk ? 2 : 0) | (freqOk ? 1 : 0));
        // Offset, rate and frequency change together or not at all; the answer names the part that
        // failed.
        if (status == 7) {
            d->rx1DrOffset = static_cast<uint8_t>(offset);
            d->rx2Dr = static_cast<uint8_t>(rx2);
            r.rx2Freq = f;
        }
        const uint8_t ans[] = {0x05, status};
        answer(d, ans, sizeof ans);
        return 5;
    }
    case 0x07: { // NewChannelReq
        if (len < 6) {
            return 0;
        }
        // The command is consumed whole, so parsing can go on behind it, but it gets no answer.
        // simRegionTransmit later adds the count to the run's errors.
        if (plan->grid) {
            r.macErrors++; // fixed grids have no NewChannelReq
            return 6;
        }
        size_t index = p[1];
        uint32_t f = (p[2] | p[3] << 8 | p[4] << 16) * 100u;
        int drMin = p[5] & 0x0F, drMax = p[5] >> 4;
        // The default channels cannot be redefined. Frequency 0 removes a channel and is therefore
        // exempt from the band check.
        bool freqOk = index >= static_cast<size_t>(plan->nDefaults) && index < 16 &&
                      (f == 0 || channelListFreqOk(plan, f));
        bool drOk = drMin <= drMax && drDefined(plan, drMin) && drDefined(plan, drMax) &&
                    drMax <= plan->upDrMax;
        if (freqOk && drOk) {
            r.chFreq[index] = f;
            r.chRange[index] = p[5];
            if (f) {
                r.mask[0] |= static_cast<uint16_t>(1u << index);
            } else {
                // The mask bit goes with the frequency, so that no enabled bit is left pointing at
                // an empty slot.
                r.mask[0] &= static_cast<uint16_t>(~(1u << index));
            }
        }
        const uint8_t ans[] = {0x07, static_cast<uint8_t>((drOk ? 2 : 0) | (freqOk ? 1 : 0))};
        answer(d, ans, sizeof ans);
        return 6;
    }
    case 0x09: { // TxParamSetupReq
        if (len < 2) {
            return 0;
        }
        if (!plan->txParam) {
            r.macErrors++; // only AS923 and AU915 devices know it
            return 2;
        }
        // Bit 5 is downlink dwell and bit 4 uplink dwell; the low nibble is not used. 0x15 thus
        // turns uplink dwell on, which makes usable() and simRegionUplink switch to nDwell.
        r.downDwell = (p[1] >> 5) & 1;
        r.upDwell = (p[1] >> 4) & 1;
        const uint8_t ans[] = {0x09};
        answer(d, ans, sizeof ans);
        return 2;
    }
    default:
        return 0;
    }
}

// Picks channel and rate for a frame and tells whether the simulated gateways hear it. False
// covers both a frame that no rate can carry and one sent on a channel they do not listen on.
bool simRegionTransmit(SimRun *run, SimDevice *d, size_t frameSize, uint32_t *freq, int *sf,
                       int *bwKHz) {
    SimDeviceRadio &r = d->radio;
    // MAC errors are moved into the run's total and cleared, so that each is counted once.
    run->st.regionErrors += r.macErrors;
    r.macErrors = 0;
    if (simRegionUplink(d, run->rng, frameSize, freq, sf, bwKHz) != 0) {
        run->st.regionErrors++; // no rate of the plan carries the frame
        return false;
    }
    if (simRegionHeard(r.plan, *freq, r.txDr)) {
        return true;
    }
    run->st.unheard++;
    // On a grid a device starts with the eight 500 kHz channels of US915 or AU915 on, while the
    // gateway hears one of them. A miss is tolerated until the first data downlink after the join,
    // and counted as an error from then on.
    if (r.plan->grid && r.dataDownlinks > 0) {
        // The network has had its chance to narrow the device to the gateway's channels.
        run->st.regionErrors++;
        if (run->sc.verbose) {
            printf("[sim] %016llx uplink on unheard %u Hz DR%d after a downlink\n",
                   static_cast<unsigned long long>(d->keys.devEui), *freq, r.txDr);
        }
    } else {
        r.unheardEarly++;
    }
    return false;
}

// Gives the data rate of the first receive window, or -1 when the uplink rate or the offset is not
// valid in the plan.
int simRegionRx1Dr(const SimPlan *p, int dr, int offset, bool downDwell) {
    if (dr < 0 || dr > p->upDrMax || !drDefined(p, dr) || offset < 0 || offset > p->rx1OffsetMax) {
        return -1;
    }
    switch (p->rx1) {
    case RX1_MINUS:
        // EU868 DR5 with offset 2 gives DR3; DR1 with offset 3 stops at DR0.
        return std::min(p->rx1Max, std::max(0, dr - offset));
    case RX1_EFFECTIVE: {
        // Offsets 6 and 7 count as -1 and -2 and so raise the rate: DR2 with offset 7 gives DR4.
        static const int kE[8] = {0, 1, 2, 3, 4, 5, -1, -2};
        // For the other offsets DR7 goes through the formula below: offset 3 gives 7 - 3 = DR4.
        if (p->dr[7].sf == -1 && dr == 7 && std::string(p->name) == "IN865" &&
            (offset == 0 || offset >= 6)) {
            return 7; // FSK stays FSK
        }
        // Under downlink dwell the floor is DR2, as DR0 and DR1 carry no payload then.
        return std::min(5, std::max(downDwell && p->txParam ? 2 : 0, dr - kE[offset]));
    }
    case RX1_US915:
        // DR4 with offset 0 gives 14, held to 13; DR0 with offset 3 gives 7, raised to 8.
        return std::clamp(10 + dr - offset, 8, 13);
    case RX1_AU915:
        return std::clamp(8 + dr - offset, 8, 13);
    }
    return -1;
}

// Channel-list plans answer on the uplink's own frequency. On a grid, an uplink frequency that is
// not a channel gives 0.
uint32_t simRegionRx1Freq(const SimPlan *p, uint32_t freq) {
    if (!p->grid) {
        return freq;
    }
    int ch = gridChannel(p, freq);
    if (ch < 0) {
        return 0;
    }
    // US915 channel 65 gives 65 % 8 = 1, so 923900000.
    return p->rx1Base + p->rx1Step * static_cast<uint32_t>(ch % p->rx1Count);
}

// Builds the datr text of a rate, such as SF7BW125; FSK and undefined rates give an empty string.
std::string simRegionDatr(const SimPlan *p, int dr) {
    if (dr < 0 || dr > 15 || p->dr[dr].sf <= 0) {
        return "";
    }
    char buf[16];
    snprintf(buf, sizeof buf, "SF%dBW%d", p->dr[dr].sf, p->dr[dr].bwKHz);
    return buf;
}

// Checks a downlink's frequency and rate against the window it falls in. It also counts data
// downlinks, which ends the grace period in simRegionTransmit, so it should be called once per
// downlink.
bool simRegionDownOk(SimDevice *d, int gateway, const SimTxpk &t, bool join) {
    SimDeviceRadio &r = d->radio;
    const SimPlan *p = r.plan;
    if (!p) {
        return true;
    }
    uint32_t freq = r.rx2Freq;
    int dr = d->rx2Dr;
    // A join accept is held to the plan's own RX2 settings, not to those a previous session may
    // have left in the device.
    if (join) {
        freq = p->rx2Freq;
        dr = p->rx2Dr;
    }
    // An immediate downlink has no timestamp to match and is held to the RX2 settings.
    if (!t.imme) {
        const SimHeard *h = nullptr;
        for (int i = 0; i < d->heardCount; i++) {
            // Timestamps come from the gateway's own counter, so the reference has to be the
            // uplink as this gateway heard it.
            if (d->heard[i].gateway == gateway) {
                h = &d->heard[i];
            }
        }
        // RX1 opens 5 s after a join request or rxDelayUs after a data uplink, and RX2 one second
        // later. With an uplink at 3000000 and a delay of 1000000 the windows are 4000000 and
        // 5000000. The 32-bit sum wraps as the microsecond counter does.
        uint32_t rx1 = h ? h->tmst + (join ? 5000000u : d->rxDelayUs) : 0;
        if (!h || (t.tmst != rx1 && t.tmst != rx1 + 1000000u)) {
            return true; // no window at all: the caller counts that
        }
        if (t.tmst == rx1) {
            freq = simRegionRx1Freq(p, r.txFreq);
            dr = simRegionRx1Dr(p, r.txDr, join ? 0 : d->rx1DrOffset, r.downDwell != 0);
        }
    }
    if (!join) {
        r.dataDownlinks++;
    }
    // Rounded, because a frequency in MHz is rarely exact in binary and truncation could come out
    // 1 Hz low.
    uint32_t got = static_cast<uint32_t>(std::llround(t.freqMHz * 1e6));
    return dr >= 0 && got == freq && t.datr == simRegionDatr(p, dr);
}

// Replaces the region and channel list in the caller's JSON object. The objects made here pass
// into their parents on adding, so they must not be released separately.
void simRegionConfig(json_object *lw, const SimPlan *plan) {
    json_object_object_add(lw, "region", json_object_new_string(plan->name));
    // The plan's own receive-window defaults, not a base document's (another plan's).
    for (const char *key : {"Rx1DrOffset", "Rx2Datarate", "Rx2Frequency", "UpDwellTime",
                            "DownDwellTime", "MaxEIRP"}) {
        json_object_object_del(lw, key);
    }
    json_object *channels = json_object_new_array();
    for (int i = 0; i < plan->nGw; i++) {
        const SimGwChannel &c = plan->gw[i];
        json_object *o = json_object_new_object();
        json_object_object_add(o, "model",
                               json_object_new_string(c.multi ? "LORA_MULTI" : "LORA_STD"));
        json_object_object_add(o, "frequency", json_object_new_int64(c.freq));
        // Single-rate channels need their bandwidth in Hz and their spreading factor; multi-rate
        // ones go out with model and frequency alone.
        if (!c.multi) {
            json_object_object_add(o, "bandwidth", json_object_new_int(c.bwHz));
            json_object_object_add(o, "datarate", json_object_new_int(c.sf));
        }
        json_object_array_add(channels, o);
    }
    json_object_object_add(lw, "channels", channels);
}
