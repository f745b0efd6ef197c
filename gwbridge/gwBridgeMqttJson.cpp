// Typed, range-checked members of MQTT JSON messages.
#include "gwbridge/gwBridgeMqttJson.h"

#include "gwbridge/gwBridgeMqtt.h"

#include <cerrno>
#include <cmath>
#include <cstring>

// Fetches members of parsed json-c objects and checks their type and range before a message parser
// uses them. The free functions treat a wrong type like an absent member, while GwJsonReader logs
// it and sets failed. A caller can therefore read all members first and test failed once at the
// end. Returned objects and texts belong to the JSON tree and last no longer than it does.
json_object *gwJsonMember(json_object *obj, const char *key) {
    json_object *m = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, key, &m) || json_object_is_type(m, json_type_null)) {
        return nullptr;
    }
    return m;
}

json_object *gwJsonObject(json_object *obj, const char *key) {
    json_object *m = gwJsonMember(obj, key);
    return m && json_object_is_type(m, json_type_object) ? m : nullptr;
}

const char *gwJsonText(json_object *obj, const char *key, size_t *len) {
    json_object *m = gwJsonMember(obj, key);
    if (!m || !json_object_is_type(m, json_type_string)) {
        return nullptr;
    }
    *len = static_cast<size_t>(json_object_get_string_len(m));
    return json_object_get_string(m);
}

uint8_t gwCodrOf(const char *text, size_t len) {
    // The conversion logs the text it refuses: it gets the text escaped, which leaves every
    // known spelling as it is.
    char safe[64];
    // At most 62 characters fit, so a longer text is cut before the lookup.
    gwLogText(reinterpret_cast<const uint8_t *>(text), len, safe, sizeof safe);
    return gwBridgeGetCodr(safe);
}

namespace {

void wrong(GwJsonReader *r, const char *key) {
    dbgPrint(gwBridgeLog(), DBG_ERR, "%s: %s.%s of a wrong type or out of range, dropped", r->fn,
             r->where, key);
    // No method clears the flag, so one bad member marks the whole message even if later ones are
    // good.
    r->failed = true;
}

} // namespace

bool GwJsonReader::integer(json_object *obj, const char *key, long long min, long long max,
                           long long *out) {
    json_object *m = gwJsonMember(obj, key);
    if (!m) {
        return false;
    }
    if (!json_object_is_type(m, json_type_int)) {
        wrong(this, key);
        return false;
    }
    // json-c keeps integers above INT64_MAX as unsigned; they are out of every range here.
    errno = 0;
    int64_t v = json_object_get_int64(m);
    // json_object_get_int64 returns INT64_MAX for anything larger, so that value alone is
    // ambiguous. For 9223372036854775808 the unsigned read differs from INT64_MAX and the member
    // is refused.
    if (errno == ERANGE || v < min || v > max ||
        (v == INT64_MAX && json_object_get_uint64(m) != static_cast<uint64_t>(INT64_MAX))) {
        wrong(this, key);
        return false;
    }
    *out = v;
    return true;
}

bool GwJsonReader::number(json_object *obj, const char *key, double min, double max, double *out) {
    json_object *m = gwJsonMember(obj, key);
    if (!m) {
        return false;
    }
    if (!json_object_is_type(m, json_type_int) && !json_object_is_type(m, json_type_double)) {
        wrong(this, key);
        return false;
    }
    double d = json_object_get_double(m);
    // NaN compares false with both bounds, so only the isfinite test stops it.
    if (!std::isfinite(d) || d < min || d > max) {
        wrong(this, key);
        return false;
    }
    *out = d;
    return true;
}

bool GwJsonReader::boolean(json_object *obj, const char *key, bool *out) {
    json_object *m = gwJsonMember(obj, key);
    if (!m) {
        return false;
    }
    if (!json_object_is_type(m, json_type_boolean)) {
        wrong(this, key);
        return false;
    }
    *out = json_object_get_boolean(m) != 0;
    return true;
}

// On null, *len is left as it was. The length excludes the terminator and counts zero bytes inside
// the text.
const char *GwJsonReader::text(json_object *obj, const char *key, size_t *len) {
    json_object *m = gwJsonMember(obj, key);
    if (!m) {
        return nullptr;
    }
    if (!json_object_is_type(m, json_type_string)) {
        wrong(this, key);
        return nullptr;
    }
    *len = static_cast<size_t>(json_object_get_string_len(m));
    return json_object_get_string(m);
}
