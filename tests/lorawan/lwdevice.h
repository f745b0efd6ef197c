// A LoRaWAN 1.0 end device for the tests, on OpenSSL only (AES-ECB, AES-CMAC): it builds join
// requests and data uplinks with its own keys and opens join accepts and data downlinks the
// way a device does, independently of our lorawan library.
#pragma once

#include "records/gwRecords.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lwdev {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

struct JoinAccept {
    bool micOk = false;
    uint32_t appNonce = 0;
    uint32_t netId = 0;
    uint32_t devAddr = 0;
    uint8_t dlSettings = 0;
    uint8_t rxDelay = 0;
    Bytes cfList;
    Key nwkSKey{};
    Key appSKey{};
};

struct Downlink {
    bool micOk = false;
    uint8_t mtype = 0;
    uint32_t devAddr = 0;
    uint8_t fctrl = 0;
    uint16_t fcnt = 0;
    Bytes fopts;
    int port = -1; // -1: no port
    Bytes payload; // decrypted
};

struct Device {
    uint64_t appEui = 0;
    uint64_t devEui = 0;
    Key appKey{};
    Key nwkSKey{};
    Key appSKey{};
    uint32_t devAddr = 0;
    uint32_t fcntUp = 0;

    Bytes joinRequest(uint16_t devNonce) const;
    // Opens a join accept PHYPayload; on a good MIC the session keys are derived for devNonce
    // (and taken by the device when `adopt`).
    JoinAccept openJoinAccept(const Bytes &phy, uint16_t devNonce, bool adopt = true);
    // A data uplink with the given 32-bit counter (its low 16 bits go on the air).
    Bytes dataUp(uint32_t fcnt, int port, const Bytes &payload, const Bytes &fopts = {},
                 bool confirmed = false, uint8_t fctrlExtra = 0) const;
    Downlink openDownlink(const Bytes &phy, uint32_t fcntDown) const;
};

// The MAC side of an EU868 device (LoRaWAN 1.0.2 §5, regional parameters §2.1): its channels,
// channel mask, data rate and power, changed only by what it accepts from the network.
struct Channel {
    uint32_t frequency = 0; // 0: undefined
    uint8_t drMin = 0;
    uint8_t drMax = 0;
};

struct MacDevice {
    std::array<Channel, 16> channels{};
    uint16_t mask = 0;
    uint8_t dr = 0;
    uint8_t txPower = 0;

    // The three default channels, then the CFList's frequencies as channels 3.. (DR0-DR5).
    void joinEu868(const Bytes &cfList);
    // Runs the network's MAC commands and returns the answers for the next uplink's FOpts.
    // Acts on LinkADRReq and NewChannelReq; other known commands are skipped unanswered; an
    // unknown CID ends the list.
    Bytes handle(const Bytes &commands);
    // Whether an enabled channel carries the data rate.
    bool carries(uint16_t chMask, uint8_t dataRate) const;
    // An enabled channel for the current data rate (the n-th of them, wrapping), or 0.
    uint32_t uplinkFrequency(unsigned n) const;
};

// The FRMPayload keystream (LoRaWAN 1.0.2 §4.3.3.1) XORed over data.
Bytes cryptPayload(const Key &key, const Bytes &data, uint32_t devAddr, uint8_t dir, uint32_t fcnt);
// MIC of a data frame: first 4 bytes of CMAC(key, B0 | msg).
Bytes dataMic(const Key &key, const Bytes &msg, uint32_t devAddr, uint8_t dir, uint32_t fcnt);

// An UplinkFrameRecord as a gateway would deliver it (LoRa 125 kHz, 868.1 MHz).
UplinkFrameRecord frameRecord(const Bytes &phy, float rssi, float snr, uint64_t gateway,
                              uint32_t sfCode = GW_DR_SF7, uint32_t timestamp = 1000000);

} // namespace lwdev
