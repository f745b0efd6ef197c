// System figures (mpstat, meminfo, uptime, net/dev), software version, and the factory
// records of /dev/plinth.
#include "libfennic/fennicInternal.h"
#include "kernel/plinth/plinth_ioctl.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Reads system figures from text files and factory records from /dev/plinth, and turns both into
// plain structures for callers. All paths go through one function that can move them below a test
// root, and all device reads go through one function that a test reader can replace. The E-Info
// record is decoded into system information, while the feature record is read afresh for each
// query. The asserts tie the library's record sizes to the driver's, since the ioctl fills buffers
// declared with the library's types.
static_assert(PLINTH_EINFO_SIZE == FENNIC_EINFO_SIZE, "E-Info size shared with the driver");
static_assert(PLINTH_FEATURE_SIZE == FENNIC_FEATURE_SIZE, "feature size shared with the driver");

namespace {

// Kept as a pair: the context is passed back unchanged on each call to the reader. While the
// reader is null, requests go to the device.
FennicPlinthReader gReader = nullptr;
void *gReaderCtx = nullptr;

const fennic_country_power kCountries[] = {{"Singapore", 702, "SG", 23, 0}};

// One ioctl on /dev/plinth: 0; 5 when it cannot be opened; else the ioctl's result.
int plinthRead(unsigned long cmd, void *buf) {
    if (!buf) {
        return 2;
    }
    if (gReader) {
        return gReader(cmd, buf, gReaderCtx);
    }
    std::string path = fennicPath("/dev/plinth");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // perror may change errno itself, so the open error is saved and put back for the caller.
        int e = errno;
        std::perror("/dev/plinth: Open file failed");
        errno = e;
        return 5;
    }
    int rc = ioctl(fd, cmd, buf);
    if (rc != 0) {
        int e = errno;
        std::perror("/dev/plinth: ioctl failed");
        errno = e;
    }
    close(fd);
    return rc;
}

// Closes the stream at the end of its scope, on early returns too. The "e" mode flag keeps the
// descriptor from passing to executed programs. Users must test f, as opening may fail.
struct File {
    FILE *f;
    explicit File(const std::string &path) : f(std::fopen(path.c_str(), "re")) {}
    ~File() {
        if (f) {
            std::fclose(f);
        }
    }
};

// A field of the record as text: at most `size` bytes, stopped at the first NUL.
std::string fieldText(const char *field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// Always terminates the output and cuts a text that is too long to outSize - 1 characters.
void copyField(char *out, size_t outSize, const char *field, size_t size) {
    std::string t = fieldText(field, size);
    std::snprintf(out, outSize, "%s", t.c_str());
}

// Text after the digits is accepted on purpose of its callers: "2048 kB" gives 2048 and
// "350735.47" gives 350735. No digits, or a value above 2^32 - 1, gives false and leaves out
// unchanged.
bool parseU32(const char *text, uint32_t *out) {
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an old error would otherwise look
    // like a failure here.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || v > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// secure_getenv returns null in a process running with raised privileges, so the root is ignored
// there. An empty variable counts as unset. The root is put in front as it is: "/tmp/t" and
// "/proc/uptime" give "/tmp/t/proc/uptime".
std::string fennicPath(const char *fixed) {
    const char *root = secure_getenv("FENNIC_ROOT");
    return root && root[0] ? std::string(root) + fixed : std::string(fixed);
}

void fennicSetPlinthReader(FennicPlinthReader reader, void *ctx) {
    gReader = reader;
    gReaderCtx = ctx;
}

// raw must hold a whole E-Info record. It is copied into a structure first, so raw needs no
// particular alignment.
void fennicSystemInfoFromEinfo(const uint8_t *raw, fennic_system_info *info) {
    fennic_einfo e;
    std::memcpy(&e, raw, sizeof e);
    copyField(info->oem_name, sizeof info->oem_name, e.dev_oemname, sizeof e.dev_oemname);
    copyField(info->serial_number, sizeof info->serial_number, e.dev_serial_number,
              sizeof e.dev_serial_number);
    copyField(info->gateway_eui, sizeof info->gateway_eui, e.gateway_eui, sizeof e.gateway_eui);
    std::memcpy(info->mac, e.mac_address, sizeof info->mac);
    // Numeric fields are stored as text; atoi yields 0 for an empty one.
    info->lora_module = std::atoi(fieldText(e.lora_module, sizeof e.lora_module).c_str());
    // Only the band's own field: a full LORA_BAND must not run into GATEWAY_EUI.
    std::string band = fieldText(e.lora_band, sizeof e.lora_band);
    auto has = [&](const char *s) { return band.find(s) != std::string::npos; };
    // Matches by substring and folds neighbouring bands together: "IN865" gives 868 and "AS923"
    // gives 915. The first match wins, and with no match info->band keeps the value it had.
    if (has("868") || has("865")) {
        info->band = 868;
    } else if (has("920") || has("915") || has("923")) {
        info->band = 915;
    } else if (has("433")) {
        info->band = 433;
    } else if (has("470")) {
        info->band = 470;
    }
    info->lte = std::atoi(fieldText(e.lte_module, sizeof e.lte_module).c_str()) != 0 ? 1 : 0;
}

extern "C" {

int DEV_ELBL_GetElableInfo(void *buf) {
    return plinthRead(PLINTH_IOC_READ_EINFO, buf);
}

int DEV_FC_GetFCInfo(void *buf) {
    return plinthRead(PLINTH_IOC_READ_FEATURE, buf);
}

// Argument checks come before the device read: codes above 7 give 2, while negative codes and 3 to
// 5 return 0 without touching out. A failed read gives 13.
int FC_GetDevInfo(int code, void *out) {
    if (code > 7) {
        return 2;
    }
    if (code < 0 || (code >= 3 && code <= 5)) {
        return 0;
    }
    if (!out) {
        return 2;
    }
    fennic_feature f;
    if (DEV_FC_GetFCInfo(&f) != 0) {
        return 13;
    }
    uint8_t *byte = static_cast<uint8_t *>(out);
    switch (code) {
    case 0: {
        // Builds the word from little-endian bytes, so the result does not depend on the host:
        // bytes 01 02 00 00 give 0x0201. This code writes four bytes to out, the others one.
        uint32_t word = static_cast<uint32_t>(f.feature_word[0]) |
                        static_cast<uint32_t>(f.feature_word[1]) << 8 |
                        static_cast<uint32_t>(f.feature_word[2]) << 16 |
                        static_cast<uint32_t>(f.feature_word[3]) << 24;
        std::memcpy(out, &word, sizeof word);
        break;
    }
    case 1:
        *byte = f.eth_ports;
        break;
    case 2:
        *byte = f.code2;
        break;
    case 6:
        *byte = f.code6;
        break;
    default:
        *byte = f.code7;
        break;
    }
    return 0;
}

// Returns 12 for a radio outside 0 to 3, 2 for a param above 7 or a null out, and 13 when the read
// fails. Params without a stored byte give 5, but only after the record has been read.
int FC_GetRadioInfo(int radio, int param, uint8_t *out) {
    if (radio < 0 || radio > 3) {
        return 12;
    }
    if (param > 7 || !out) {
        return 2;
    }
    fennic_feature f;
    if (DEV_FC_GetFCInfo(&f) != 0) {
        return 13;
    }
    switch (param) {
    // The param numbers do not follow the byte order in the record: 4, 3 and 5 select bytes 0, 1
    // and 2.
    case 4:
        *out = f.radio[radio][0];
        return 0;
    case 3:
        *out = f.radio[radio][1];
        return 0;
    case 5:
        *out = f.radio[radio][2];
        return 0;
    default:
        return 5;
    }
}

// The result points into the static table, so it stays valid and must not be freed; null means an
// unknown code.
const fennic_country_power *FC_GetEIRPInfo(uint32_t code) {
    for (const fennic_country_power &c : kCountries) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

// Fills the record in stages, CPU, memory, then uptime, and returns 1 at the first stage that
// fails. Figures from earlier stages are then already in the record.
int fennic_get_system_stat(fennic_system_stat *st) {
    if (!st) {
        return 1;
    }
    char line[512];
    {
        File f(fennicPath("/tmp/sysstat/mpstat"));
        if (!f.f || !std::fgets(line, sizeof line, f.f)) {
            return 1;
        }
        line[strcspn(line, "\n")] = '\0';
        float idle = 0;
        // Skips two words and nine numbers to reach the idle percentage in the twelfth column.
        // Skipped items do not count, so success is 1.
        if (std::sscanf(line, "%*s %*s %*f %*f %*f %*f %*f %*f %*f %*f %*f %f", &idle) != 1 ||
            !(idle >= 0.0f && idle <= 100.0f)) {
            return 1;
        }
        // The fraction is cut off: an idle figure of 87.25 gives a usage of 12.
        st->cpu_usage = static_cast<uint32_t>(100.0f - idle);
    }
    {
        File f(fennicPath("/proc/meminfo"));
        if (!f.f) {
            return 1;
        }
        bool total = false, free = false;
        uint32_t vTotal = 0, vFree = 0;
        // Stops as soon as both figures are found, so their order and the lines around them do not
        // matter.
        while ((!total || !free) && std::fgets(line, sizeof line, f.f)) {
            char *colon = std::strchr(line, ':');
            if (!colon) {
                continue;
            }
            *colon = '\0';
            const char *value = colon + 1;
            value += std::strspn(value, " \t");
            if (std::strcmp(line, "MemTotal") == 0) {
                total = parseU32(value, &vTotal);
            } else if (std::strcmp(line, "MemFree") == 0) {
                free = parseU32(value, &vFree);
            }
        }
        // Zero total would divide by zero, and free above total would wrap the unsigned
        // subtraction below.
        if (!total || !free || vTotal == 0 || vFree > vTotal) {
            return 1;
        }
        st->mem_total = vTotal;
        st->mem_free = vFree;
        // Everything that is not MemFree counts as used: 1000 total with 250 free gives 75.
        st->mem_usage = static_cast<uint32_t>(static_cast<float>(vTotal - vFree) /
                                              static_cast<float>(vTotal) * 100.0f);
    }
    {
        File f(fennicPath("/proc/uptime"));
        if (!f.f || !std::fgets(line, sizeof line, f.f)) {
            return 1;
        }
        uint32_t up = 0;
        if (!parseU32(line + std::strspn(line, " \t"), &up)) {
            return 1;
        }
        st->uptime = up;
    }
    return 0;
}

// st is input as well as output: it holds the counters and time of the previous sample, from which
// the rates are worked out. Callers therefore pass the same record each time and initialise it
// before the first call.
int fennic_get_interface_stat(const char *ifname, fennic_interface_stat *st) {
    if (!ifname || !st) {
        return 1;
    }
    File f(fennicPath("/proc/net/dev"));
    if (!f.f) {
        return 1;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    char line[1024];
    // The first two lines of /proc/net/dev are column headings.
    for (int i = 0; i < 2; i++) {
        if (!std::fgets(line, sizeof line, f.f)) {
            return 1;
        }
    }
    while (std::fgets(line, sizeof line, f.f)) {
        char *name = line + std::strspn(line, " \t");
        char *colon = std::strchr(name, ':');
        if (!colon) {
            continue;
        }
        *colon = '\0';
        if (std::strcmp(name, ifname) != 0) {
            continue;
        }
        // The kernel's counters are 64-bit; the record keeps their low 32 bits (they wrap).
        unsigned long long v[8] = {};
        // Parsing starts right after the colon, as a counter may follow it without a space. Of the
        // eight receive columns the first four are kept and four skipped, then the first four
        // transmit columns are kept.
        if (std::sscanf(colon + 1, "%llu %llu %llu %llu %*u %*u %*u %*u %llu %llu %llu %llu", &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8) {
            return 1;
        }
        // The old byte counts must be saved before the new ones overwrite them, as the rates need
        // both.
        uint32_t oldRx = st->rx_bytes, oldTx = st->tx_bytes;
        st->rx_bytes = static_cast<uint32_t>(v[0]);
        st->rx_packets = static_cast<uint32_t>(v[1]);
        st->rx_errors = static_cast<uint32_t>(v[2]);
        st->rx_dropped = static_cast<uint32_t>(v[3]);
        st->tx_bytes = static_cast<uint32_t>(v[4]);
        st->tx_packets = static_cast<uint32_t>(v[5]);
        st->tx_errors = static_cast<uint32_t>(v[6]);
        st->tx_dropped = static_cast<uint32_t>(v[7]);
        // A counter that went down has wrapped: the difference counts one less than modulo 2^32.
        auto diff = [](uint32_t now32, uint32_t old) -> uint64_t {
            return now32 >= old ? uint64_t(now32 - old) : uint64_t(now32) + (UINT32_MAX - old);
        };
        // Whole seconds only: two samples within the same second, or a clock set back, give rates
        // of 0 instead of a division by zero. 5000 more bytes over 5 seconds give 1000.
        if (st->last.tv_sec < now.tv_sec) {
            uint64_t elapsed = static_cast<uint64_t>(now.tv_sec - st->last.tv_sec);
            st->rx_rate = static_cast<uint32_t>(diff(st->rx_bytes, oldRx) / elapsed);
            st->tx_rate = static_cast<uint32_t>(diff(st->tx_bytes, oldTx) / elapsed);
        } else {
            st->rx_rate = 0;
            st->tx_rate = 0;
        }
        st->last = now;
        break;
    }
    return 1;
}

int fennic_get_system_info(fennic_system_info *info) {
    uint8_t raw[FENNIC_EINFO_SIZE];
    if (!info || DEV_ELBL_GetElableInfo(raw) != 0) {
        return 1;
    }
    fennicSystemInfoFromEinfo(raw, info);
    return 0;
}

// buf is emptied first, so a missing or empty file leaves an empty string. Otherwise it gets the
// first line up to its first space, cut to fit size.
void fennic_get_sw_ver(char *buf, size_t size) {
    if (!buf || size == 0) {
        return;
    }
    buf[0] = '\0';
    File f(fennicPath("/etc/openwrt_version"));
    char line[256];
    if (!f.f || !std::fgets(line, sizeof line, f.f)) {
        return;
    }
    line[strcspn(line, "\n")] = '\0';
    line[strcspn(line, " ")] = '\0';
    std::snprintf(buf, size, "%s", line);
}

// Returns buf itself, null included, so the call can be used directly as an argument.
char *fennic_get_oem_vendor(char *buf, size_t size) {
    if (buf && size > 0) {
        std::snprintf(buf, size, "%s", "ZUL");
    }
    return buf;
}

} // extern "C"
