// plinth's E-Info parser on arbitrary factory blocks of any size up to a full block, then the
// fallback and the feature record. The input is copied into a buffer of its exact size, so a
// read or write past the block's end is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/plinth/plinth_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > PLINTH_BLOCK_SIZE)
        size = PLINTH_BLOCK_SIZE;
    std::vector<char> block(data, data + size);
    plinth_einfo e;
    int rc = plinth_parse(&e, block.data(), static_cast<unsigned>(block.size()));
    if (rc == 0 &&
        ((e.mac[0] & 1) || !(e.mac[0] | e.mac[1] | e.mac[2] | e.mac[3] | e.mac[4] | e.mac[5])))
        __builtin_trap(); // valid result with a refused MAC
    if (rc != 0) {
        const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 0};
        plinth_fallback(&e, mac);
    }
    plinth_feature f;
    plinth_build_feature(&f, &e);
    if (f.radio[3][4] != 0xFF)
        __builtin_trap();
    return 0;
}
