// Device records in the router's UCI configuration (package "quenwick"): devices added at run
// time are written there so that they survive a restart, and the start-up purge of the
// session store keeps their rows.
#include "nwksrv/nsInternal.h"
#include "nwksrv/nsProvision.h"

#include "core/dbg.h"
#include "core/internal.h"
#include "platform/uci/uci.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr const char *kPackage = "quenwick";

// Look-ups into the open package for a batch: section names and the application's "device"
// list, by lower-case text (a DevEUI written in capitals is the same device), so that a batch
// of n devices costs n look-ups instead of n walks over the package.
struct NsUciIndex {
    std::unordered_map<std::string, QwUciSection *> byName;
    int appId = -1;
    QwUciSection *app = nullptr;
    std::unordered_set<std::string> appListed;
};

struct NsUciState {
    QwUciPackage *pkg; // loaded and locked from the first uciDeviceAdd to uciDeviceCommit
    NsUciIndex *index; // built on first use while pkg is open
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

std::string lower(const char *text) {
    std::string out(text);
    for (char &c : out) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

NsUciIndex *indexOf(QwUciPackage *pkg) {
    if (!gNsUci.index) {
        gNsUci.index = new NsUciIndex;
        for (int i = 0; i < qwUciSectionCount(pkg); i++) {
            QwUciSection *s = qwUciSectionAt(pkg, i);
            if (qwUciSectionName(s)[0] != '\0') {
                gNsUci.index->byName.emplace(lower(qwUciSectionName(s)), s);
            }
        }
    }
    return gNsUci.index;
}

void closePackage() {
    delete gNsUci.index;
    gNsUci.index = nullptr;
    if (gNsUci.pkg) {
        qwUciUnload(gNsUci.pkg);
        gNsUci.pkg = nullptr;
    }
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
    NsUciIndex *index = indexOf(pkg);
    if (index->appId != record->app_id) {
        index->appId = record->app_id;
        index->app = findApp(pkg, record->app_id);
        index->appListed.clear();
        for (int i = 0; index->app && i < qwUciListCount(index->app, "device"); i++) {
            index->appListed.insert(lower(qwUciListGet(index->app, "device", i)));
        }
    }
    QwUciSection *app = index->app;
    if (!app) {
        dbgPrint(nsLog(), DBG_ERR, "%s: no UCI section for application %u", __func__,
                 record->app_id);
        return -1;
    }
    char eui[17];
    eui64ToHexStr(record->dev_eui, eui);
    auto found = index->byName.find(eui);
    QwUciSection *dev = found == index->byName.end() ? nullptr : found->second;
    if (dev && std::string_view(qwUciSectionType(dev)) != "device") {
        dbgPrint(nsLog(), DBG_ERR, "%s: UCI section %s is not a device", __func__, eui);
        return -1;
    }
    if (index->appListed.insert(eui).second) {
        // An existing section keeps its name as written; the list names it the same way.
        qwUciListAdd(app, "device", dev ? qwUciSectionName(dev) : eui);
    }
    if (!dev) {
        dev = qwUciSectionAdd(pkg, "device", eui);
        if (dev) {
            index->byName.emplace(eui, dev);
        }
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
        if (record->own_app_key) {
            // Without it the generator would give the device its application's key.
            qwUciOptionSet(dev, "use_spec_app_key", "1");
        }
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
    when[strcspn(when, "\n")] = '\0'; // asctime's line end is not part of the value
    snprintfLen(text, sizeof(text), "Auto added at %s", when);
    qwUciOptionSet(dev, "description", text);
    return 0;
}

int uciDeviceOpen(int *busy) {
    *busy = 0;
    if (gNsUci.pkg) {
        return 0;
    }
    gNsUci.pkg = qwUciLoadLockedTry(kPackage, busy);
    if (!gNsUci.pkg) {
        if (!*busy) {
            dbgPrint(nsLog(), DBG_ERR, "%s: cannot load UCI package %s: %s", __func__, kPackage,
                     qwUciLastError());
        }
        return -1;
    }
    if (qwUciErrorCount(gNsUci.pkg) > 0) {
        // Saving would be refused: better to refuse before anything is done.
        dbgPrint(nsLog(), DBG_ERR, "%s: UCI package %s has unreadable lines", __func__, kPackage);
        uciDeviceAbandon();
        return -1;
    }
    return 0;
}

int uciAppKeyGet(uint16_t appId, std::array<uint8_t, 16> *key) {
    QwUciSection *app = gNsUci.pkg ? findApp(gNsUci.pkg, appId) : nullptr;
    if (!app) {
        return -1;
    }
    // The generator hands the application's key to its devices only in key mode 0.
    const char *mode = qwUciOptionGet(app, "auth_mode");
    if (mode && strtol(mode, nullptr, 10) != 0) {
        return 0;
    }
    const char *text = qwUciOptionGet(app, "app_key");
    if (!text || strlen(text) != 32 || strspn(text, "0123456789abcdefABCDEF") != 32 ||
        hexStrToBytes(key->data(), text, 16) != 16) {
        return 0;
    }
    for (uint8_t b : *key) {
        if (b != 0) {
            return 1;
        }
    }
    return 0;
}

void uciDeviceAbandon() {
    closePackage();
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
    closePackage();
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
