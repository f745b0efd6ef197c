// Value conversions shared by the document's readers.
#include "config/config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Looks up members of a JSON object and converts them to integers, flags or text. The getters
// start from this lookup, which returns null both for a missing key and for a member whose value
// is JSON null, since json-c represents that value as a null pointer. Returned objects and texts
// are borrowed from the document, so callers must not release them.
json_object *configMember(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!obj || !key || !json_object_is_type(obj, json_type_object)) {
        return nullptr;
    }
    return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}

long long configValueToInt(json_object *value) {
    switch (json_object_get_type(value)) {
    case json_type_int:
        return json_object_get_int64(value);
    case json_type_double: {
        double d = json_object_get_double(value);
        // Filters NaN, which is unequal to itself, and values whose cast would be undefined.
        // LLONG_MAX rounds up to 2^63 as a double, hence >= and not >. What remains is truncated:
        // 3.9 gives 3.
        if (!(d == d) || d >= static_cast<double>(LLONG_MAX) ||
            d <= static_cast<double>(LLONG_MIN)) {
            return 0;
        }
        return static_cast<long long>(d);
    }
    case json_type_boolean:
        return json_object_get_boolean(value) ? 1 : 0;
    case json_type_string: {
        // A leading decimal number, as atol reads it; none reads as 0.
        errno = 0;
        long long v = std::strtoll(json_object_get_string(value), nullptr, 10);
        // "12abc" gives 12 and "abc" gives 0. An overflow also gives 0 and not the limit strtoll
        // returns; errno is cleared beforehand because strtoll does not reset it.
        return errno == ERANGE ? 0 : v;
    }
    default:
        return 0;
    }
}

long long configIntGet(json_object *obj, const char *key, long long def) {
    json_object *v = configMember(obj, key);
    // The second lookup tells a missing key, which gives def, from a member holding null, which
    // goes on and reads as 0.
    if (!v && !json_object_object_get_ex(obj, key, nullptr)) {
        return def;
    }
    return configValueToInt(v);
}

bool configFlagGet(json_object *obj, const char *key, bool def) {
    return configIntGet(obj, key, def ? 1 : 0) != 0;
}

bool configBoolGet(json_object *obj, const char *key, bool def) {
    json_object *v = configMember(obj, key);
    // Unlike in configIntGet, a member holding null gives def here.
    if (!v) {
        return def;
    }
    if (json_object_is_type(v, json_type_string)) {
        const char *s = json_object_get_string(v);
        if (std::strcmp(s, "true") == 0) {
            return true;
        }
        if (std::strcmp(s, "false") == 0) {
            return false;
        }
    }
    // Other strings are read as numbers, so "1" is true and "yes" is false.
    return configValueToInt(v) != 0;
}

const char *configStringGet(json_object *obj, const char *key) {
    json_object *v = configMember(obj, key);
    // A null v has the type json_type_null and falls to the default case. The number 1883 comes
    // back as the text "1883", stored in the member itself.
    switch (json_object_get_type(v)) {
    case json_type_string:
    case json_type_int:
    case json_type_double:
    case json_type_boolean:
        return json_object_get_string(v);
    default:
        return nullptr;
    }
}

json_object *configObjectGet(json_object *obj, const char *key) {
    json_object *v = configMember(obj, key);
    return json_object_is_type(v, json_type_object) ? v : nullptr;
}

json_object *configArrayGet(json_object *obj, const char *key) {
    json_object *v = configMember(obj, key);
    return json_object_is_type(v, json_type_array) ? v : nullptr;
}
