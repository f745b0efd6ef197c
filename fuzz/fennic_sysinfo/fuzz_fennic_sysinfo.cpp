// Any E-Info record (539 bytes) into the system information: text outputs end in NUL within
// their size, and the band is one of the four known values or left alone.
#include "libfennic/fennicInternal.h"

#include <cstdint>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < FENNIC_EINFO_SIZE) {
        return 0;
    }
    // An exact-size heap copy: ASan sees a read past the record.
    uint8_t *raw = new uint8_t[FENNIC_EINFO_SIZE];
    std::memcpy(raw, data, FENNIC_EINFO_SIZE);
    fennic_system_info info;
    std::memset(&info, 0x5A, sizeof info);
    info.band = -1;
    fennicSystemInfoFromEinfo(raw, &info);
    delete[] raw;
    check(memchr(info.oem_name, 0, sizeof info.oem_name) != nullptr);
    check(memchr(info.serial_number, 0, sizeof info.serial_number) != nullptr);
    check(memchr(info.gateway_eui, 0, sizeof info.gateway_eui) != nullptr);
    check(info.band == -1 || info.band == 868 || info.band == 915 || info.band == 433 ||
          info.band == 470);
    check(info.lte == 0 || info.lte == 1);
    return 0;
}
