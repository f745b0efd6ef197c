// Little-endian field helpers and bounded accessors on a data-frame PHYPayload.
#include "lorawan/lorawan.h"

// Writes and reads little-endian integers and locates the fields of a LoRaWAN data frame without
// copying it. Each writer returns the cursor just past its bytes, so calls chain, and the wider
// ones build on lwPut8, which drops the high bits. The writers check no bounds, so the caller must
// provide the room. The frame accessors test the size before reading, and the pointers they return
// lead into the caller's buffer.
uint8_t *lwPut8(uint8_t *cursor, uint32_t value) {
    *cursor++ = static_cast<uint8_t>(value);
    return cursor;
}

uint8_t *lwPut16(uint8_t *cursor, uint32_t value) {
    cursor = lwPut8(cursor, value);
    return lwPut8(cursor, value >> 8);
}

uint8_t *lwPut24(uint8_t *cursor, uint32_t value) {
    cursor = lwPut16(cursor, value);
    return lwPut8(cursor, value >> 16);
}

uint8_t *lwPut32(uint8_t *cursor, uint32_t value) {
    cursor = lwPut16(cursor, value);
    return lwPut16(cursor, value >> 16);
}

uint16_t lwGet16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t lwGet24(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16;
}

uint32_t lwGet32(const uint8_t *p) {
    // The cast comes before the shift because a promoted int would overflow into its sign bit.
    return lwGet24(p) | static_cast<uint32_t>(p[3]) << 24;
}

namespace {

// Offset of FPort, or 0 when the frame has no room for it ahead of the MIC. A size above
// LW_PHY_MAX means the record's buffer does not hold the whole frame: treated as no frame.
size_t portOffset(const uint8_t *phy, size_t size) {
    if (!phy || size > LW_PHY_MAX || size < LW_DATA_MIN_SIZE) {
        return 0;
    }
    size_t off = LW_OFF_FOPTS + (phy[LW_OFF_FCTRL] & LW_FCTRL_FOPTSLEN);
    // FPort must lie before the MIC, so an offset equal to the MIC's start means no port.
    return off < size - LW_MIC_SIZE ? off : 0;
}

} // namespace

int lwFramePort(const uint8_t *phy, size_t size) {
    size_t off = portOffset(phy, size);
    return off ? phy[off] : LW_NO_PORT;
}

size_t lwFramePayloadSize(const uint8_t *phy, size_t size) {
    size_t off = portOffset(phy, size);
    // A frame with a port but no payload also gives 0; lwFramePort tells the two apart.
    return off ? size - LW_MIC_SIZE - (off + 1) : 0;
}

const uint8_t *lwFramePayload(const uint8_t *phy, size_t size) {
    size_t off = portOffset(phy, size);
    return off ? phy + off + 1 : nullptr;
}

const uint8_t *lwFrameFOpts(const uint8_t *phy, size_t size, size_t *len) {
    *len = 0;
    if (!phy || size > LW_PHY_MAX || size < LW_DATA_MIN_SIZE) {
        return nullptr;
    }
    size_t n = phy[LW_OFF_FCTRL] & LW_FCTRL_FOPTSLEN;
    // Unlike FPort, FOpts may end exactly where the MIC starts.
    if (LW_OFF_FOPTS + n > size - LW_MIC_SIZE) {
        return nullptr;
    }
    *len = n;
    return phy + LW_OFF_FOPTS;
}

int lwFrameHeader(const uint8_t *phy, size_t size, uint32_t *devaddr, uint8_t *fctrl,
                  uint16_t *fcnt16) {
    if (!phy || size > LW_PHY_MAX || size < LW_DATA_MIN_SIZE) {
        return -1;
    }
    *devaddr = lwGet32(phy + LW_OFF_DEVADDR);
    *fctrl = phy[LW_OFF_FCTRL];
    *fcnt16 = lwGet16(phy + LW_OFF_FCNT);
    return 0;
}
