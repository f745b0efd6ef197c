// Device records in the router's UCI configuration (package "quenwick"): devices added at run
// time are written there so that they survive a restart, and the start-up purge of the
// session store keeps their rows.
#include "nwksrv/nsInternal.h"
#include "nwksrv/nsProvision.h"

#include "core/dbg.h"
#include "core/internal.h"
#include "platform/uci/uci.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

constexpr const char *kPackage = "quenwick";

struct NsUciState {
    QwUciPackage *pkg; // loaded and locked from the first uciDeviceAdd to uciDeviceCommit
};
NsUciState gNsUci = {};

QwUciSection *findApp(QwUciPackage *pkg, uint16_t appId) {
    for (int i = 0; i < qwUciSectionCount(pkg); i++) {
        QwUciSection *s = qwUciSectionAt(pkg, i);
        const char *name = qwUciSectionName(s);
        if (std::string_view(qwUciSectionType(s)) != "app" || name[0] == '\0') {
            continue;
        }
        char *end = nullptr;
        errno = 0;
        unsigned long id = strtoul(name, &end, 10);
        if (errno == 0 && *end == '\0' && id == appId) {
            return s;
        }
    }
    return nullptr;
}

bool listed(const QwUciSection *s, const char *option, const char *value) {
    int n = qwUciListCount(s, option);
    for (int i = 0; i < n; i++) {
        if (std::string_view(qwUciListGet(s, option, i)) == value) {
            return true;
        }
    }
    return false;
}

void keyText(const std::array<uint8_t, 16> &key, char out[33]) {
    bytesToHexStr(out, 33, key.data(), key.size());
}

} // namespace

int uciDeviceAdd(const NsProvisionRecord *record) {
    if (!gNsUci.pkg) {
        gNsUci.pkg = qwUciLoadLocked(kPackage);
        if (!gNsUci.pkg) {
            dbgPrint(nsLog(), DBG_ERR, "%s: cannot load UCI package %s: %s", __func__, kPackage,
                     qwUciLastError());
            return -1;
        }
    }
    QwUciPackage *pkg = gNsUci.pkg;
    QwUciSection *app = findApp(pkg, record->app_id);
    if (!app) {
        dbgPrint(nsLog(), DBG_ERR, "%s: no UCI section for application %u", __func__,
                 record->app_id);
        return -1;
    }
    char eui[17];
    eui64ToHexStr(record->dev_eui, eui);
    if (!listed(app, "device", eui)) {
        qwUciListAdd(app, "device", eui);
    }
    QwUciSection *dev = qwUciSectionFind(pkg, nullptr, eui);
    if (dev && std::string_view(qwUciSectionType(dev)) != "device") {
        dbgPrint(nsLog(), DBG_ERR, "%s: UCI section %s is not a device", __func__, eui);
        return -1;
    }
    if (!dev) {
        dev = qwUciSectionAdd(pkg, "device", eui);
    }
    if (!dev) {
        dbgPrint(nsLog(), DBG_ERR, "%s: cannot add UCI section %s", __func__, eui);
        return -1;
    }
    char text[64];
    snprintfLen(text, sizeof(text), "dev-%016llx", (unsigned long long)record->dev_eui);
    qwUciOptionSet(dev, "name", text);
    qwUciOptionSet(dev, "Class",
                   record->Class == MOTE_CLASS_B   ? "B"
                   : record->Class == MOTE_CLASS_C ? "C"
                                                   : "A");
    char key[33];
    if (record->otaa) {
        qwUciOptionSet(dev, "mode", "otaa");
        keyText(record->app_key, key);
        qwUciOptionSet(dev, "app_key", key);
    } else {
        qwUciOptionSet(dev, "mode", "abp");
        snprintfLen(text, sizeof(text), "%08x", record->dev_addr);
        qwUciOptionSet(dev, "dev_addr", text);
        keyText(record->apps_key, key);
        qwUciOptionSet(dev, "apps_key", key);
        keyText(record->nwks_key, key);
        qwUciOptionSet(dev, "nwks_key", key);
    }
    time_t now = time(nullptr);
    tm local;
    char when[64] = "";
    if (localtime_r(&now, &local)) {
        asctime_r(&local, when);
    }
    snprintfLen(text, sizeof(text), "Auto added at %s", when);
    qwUciOptionSet(dev, "description", text);
    return 0;
}

int uciDeviceCommit() {
    if (!gNsUci.pkg) {
        return 0;
    }
    int rc = qwUciSave(gNsUci.pkg);
    if (rc != 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: cannot save UCI package %s: %s", __func__, kPackage,
                 qwUciLastError());
    }
    qwUciUnload(gNsUci.pkg);
    gNsUci.pkg = nullptr;
    return rc == 0 ? 0 : -1;
}

bool nsStoredDeviceKnown(uint64_t eui, void *uciPackage) {
    if (nsMoteFindByEui(eui)) {
        return true;
    }
    auto *pkg = static_cast<QwUciPackage *>(uciPackage);
    if (!pkg) {
        return false;
    }
    char text[17];
    eui64ToHexStr(eui, text);
    return qwUciSectionFind(pkg, "device", text) != nullptr;
}
