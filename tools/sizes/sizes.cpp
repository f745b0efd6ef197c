// quenwick-sizes: the sizes of the per-device and per-uplink records, for memory estimates on
// the router (32-bit MIPS) beside the build machine's. bench/memory/memory.sh prints them.
#include "nwksrv/nwksrv.h"
#include "records/bandRecords.h"
#include "records/moteRecords.h"

#include <cstdio>

int main() {
    static const struct {
        const char *name;
        size_t size;
    } kRecords[] = {{"Mote", sizeof(Mote)},
                    {"MoteRadio", sizeof(MoteRadio)},
                    {"Application", sizeof(Application)},
                    {"Gateway", sizeof(Gateway)},
                    {"NsFrameCopy", sizeof(NsFrameCopy)}};
    std::printf("%-12s %7s   (pointer %zu bytes)\n", "record", "bytes", sizeof(void *));
    for (const auto &r : kRecords) {
        std::printf("%-12s %7zu\n", r.name, r.size);
    }
    return 0;
}
