// Reading members of MQTT JSON messages with their types and ranges checked: a member of the
// wrong type or out of range is logged once and marks the message bad.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

// The member unless absent or JSON null.
json_object *gwJsonMember(json_object *obj, const char *key);
// An object member, or null.
json_object *gwJsonObject(json_object *obj, const char *key);
// A string member's text and length, or null.
const char *gwJsonText(json_object *obj, const char *key, size_t *len);
// A coding-rate text to its code; 0 (logged, escaped) for a spelling not known.
uint8_t gwCodrOf(const char *text, size_t len);

struct GwJsonReader {
    const char *fn;    // the function name of the log lines
    const char *where; // the object read, for the log lines
    bool failed = false;

    // True with the value when present, a whole number within [min, max]. Present otherwise:
    // logged, `failed` set, false. Absent: false.
    bool integer(json_object *obj, const char *key, long long min, long long max, long long *out);
    // The same for any finite number.
    bool number(json_object *obj, const char *key, double min, double max, double *out);
    bool boolean(json_object *obj, const char *key, bool *out);
    // A string; present with another type: logged, `failed` set, null.
    const char *text(json_object *obj, const char *key, size_t *len);
};
