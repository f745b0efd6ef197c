// Channel plans of any shape into the planner: it always ends within 8 concentrators, 8
// multi-SF slots and 5 channels per radio, and every enabled channel sits on an enabled radio.
#include "libfennic/fennicInternal.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    FennicPlan plan;
    // The planner's diagnostics would drown the fuzzer's own report: away for the call only.
    std::fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    int rc = fennicPlanChannels(text.c_str(), &plan);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    if (rc != 0) {
        check(plan.count == 0);
        return 0;
    }
    check(plan.count >= 0 && plan.count <= 8);
    for (int c = 0; c < plan.count; c++) {
        const fennic_sx130x_conf &conf = plan.conf[c];
        int perRadio[2] = {0, 0};
        bool gap = false;
        for (const auto &m : conf.multi_sf) {
            if (!m.enable) {
                gap = true;
                continue;
            }
            check(!gap && m.radio < 2 && conf.radio[m.radio].enable);
            perRadio[m.radio]++;
        }
        for (const auto *one : {&conf.lora_std, &conf.fsk}) {
            if (one->enable) {
                check(one->radio < 2 && conf.radio[one->radio].enable);
                perRadio[one->radio]++;
            }
        }
        check(perRadio[0] <= 5 && perRadio[1] <= 5);
        check(conf.radio[0].enable || conf.radio[1].enable);
    }
    return 0;
}
