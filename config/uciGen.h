// Helpers shared by the two halves of the UCI-to-JSON generator.
#pragma once

#include "config/config.h"
#include "platform/uci/uci.h"

#include <string>

namespace uciGen {

// An option is set when it exists and holds a single value (lists are not set).
inline const char *opt(const QwUciSection *s, const char *name) {
    return qwUciOptionGet(s, name);
}
// The option as a decimal number (atol-like), 0 when not set or not a number.
long long optNum(const QwUciSection *s, const char *name);
// Whether the option holds a non-zero number.
inline bool optOn(const QwUciSection *s, const char *name) {
    return optNum(s, name) != 0;
}

void addString(json_object *obj, const char *key, const char *value);
// key = the option's value, else `def`.
void addOptDefault(json_object *obj, const QwUciSection *s, const char *option, const char *key,
                   const char *def);
// key = the option's value, only when set.
void addOptIfSet(json_object *obj, const QwUciSection *s, const char *option, const char *key);
// Values of a list option in order; a single-value option counts as a one-element list.
int listCount(const QwUciSection *s, const char *option);
const char *listGet(const QwUciSection *s, const char *option, int index);

// The "mqtt_auth" object of one side (gateway bridge or server).
struct CertPaths {
    const char *caSource, *caTarget;
    const char *certSource, *certTarget;
    const char *keySource, *keyTarget;
};
json_object *mqttAuth(const QwUciSection *s, const CertPaths &paths);

// Loads a package and logs the lines it could not read. Null when it cannot be read.
QwUciPackage *loadPackage(const char *name);

// The "quenwick" object (server side) from its section; eui is the local gateway EUI text.
json_object *serverObject(const QwUciPackage *pkg, const QwUciSection *server,
                          const std::string &eui);

} // namespace uciGen
