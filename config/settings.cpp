// The one settings reader: applies a table of rows to a section of the configuration document.
#include "config/settings.h"

#include "config/config.h"
#include "core/dbg.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Fills program variables from a JSON section by walking a table of rows. settingsDefaults()
// should run before settingsRead(), because a missing member leaves its field untouched and a
// later default would overwrite what was read. Number rows pass through numberMember(), a
// conversion chosen by the row's kind and storeNumber(); text rows go from configStringGet() to
// storeText(). The policy selects how numbers are parsed, how null counts and what happens to
// values that do not fit.
bool isText(const SettingField &f) {
    return f.store == SettingField::CHARS || f.store == SettingField::STRING ||
           f.store == SettingField::OPT_STRING || f.store == SettingField::HEAP_TEXT;
}

// Narrows without any check: 300 becomes 44 in a uint8_t. SETTING_INT values are compared with the
// row's limits beforehand, so those limits must lie within the field's type.
void storeNumber(const SettingField &f, long long v) {
    switch (f.store) {
    case SettingField::U8:
        *static_cast<uint8_t *>(f.ptr) = static_cast<uint8_t>(v);
        break;
    case SettingField::I8:
        *static_cast<int8_t *>(f.ptr) = static_cast<int8_t>(v);
        break;
    case SettingField::U16:
        *static_cast<uint16_t *>(f.ptr) = static_cast<uint16_t>(v);
        break;
    case SettingField::I16:
        *static_cast<int16_t *>(f.ptr) = static_cast<int16_t>(v);
        break;
    case SettingField::U32:
        *static_cast<uint32_t *>(f.ptr) = static_cast<uint32_t>(v);
        break;
    case SettingField::INT:
        *static_cast<int *>(f.ptr) = static_cast<int>(v);
        break;
    default:
        assert(!"number kind on a text field");
        break;
    }
}

// Widens the field's present value, which readRanged() needs for its "keeping" log line.
long long currentNumber(const SettingField &f) {
    switch (f.store) {
    case SettingField::U8:
        return *static_cast<const uint8_t *>(f.ptr);
    case SettingField::I8:
        return *static_cast<const int8_t *>(f.ptr);
    case SettingField::U16:
        return *static_cast<const uint16_t *>(f.ptr);
    case SettingField::I16:
        return *static_cast<const int16_t *>(f.ptr);
    case SettingField::U32:
        return *static_cast<const uint32_t *>(f.ptr);
    case SettingField::INT:
        return *static_cast<const int *>(f.ptr);
    default:
        return 0;
    }
}

// Copies a text into a text field. False when a char array refuses it as too long.
bool storeText(const SettingsPolicy *policy, const char *key, const SettingField &f,
               const char *text) {
    switch (f.store) {
    case SettingField::CHARS: {
        char *out = static_cast<char *>(f.ptr);
        size_t n = std::strlen(text);
        // Strictly less leaves room for the NUL: a field of 8 takes 7 characters. The copy of n +
        // 1 bytes includes it.
        if (n < f.size) {
            std::memcpy(out, text, n + 1);
        } else if (!policy || policy->textFit == SETTINGS_TEXT_CUT) {
            std::snprintf(out, f.size, "%s", text);
        } else {
            // A cut path, password or topic would silently mean something else.
            out[0] = '\0';
            dbgPrint(policy->log, DBG_ERR, "%s: setting \"%s\" longer than %zu characters",
                     policy->prefix, key, f.size - 1);
            return false;
        }
        return true;
    }
    case SettingField::STRING:
        *static_cast<std::string *>(f.ptr) = text;
        return true;
    case SettingField::OPT_STRING:
        *static_cast<std::optional<std::string> *>(f.ptr) = text;
        return true;
    case SettingField::HEAP_TEXT: {
        auto *out = static_cast<char **>(f.ptr);
        // The old text is freed here, also when a default is stored, so the pointer must be null
        // or own a heap text before the first call.
        if (*out) {
            safe_free(*out);
        }
        *out = safe_strdup(text);
        return true;
    }
    default:
        assert(!"text kind on a number field");
        return true;
    }
}

// The member's value for the number kinds, or false when it counts as missing. A null
// member yields a null value when the policy reads it as 0.
bool numberMember(const SettingsPolicy &policy, json_object *obj, const char *key,
                  json_object **value) {
    *value = configMember(obj, key);
    // configMember() gives null for a missing key and for a null value alike; the second lookup
    // separates them. The result can thus be true with a null *value, which the readers turn into
    // 0.
    return *value || (policy.nullIsZero && json_object_object_get_ex(obj, key, nullptr));
}

long long readInteger(const SettingsPolicy &policy, json_object *v) {
    // The two modes differ on overflow: "99999999999999999999" gives 0 under SETTINGS_INT_CONFIG
    // and LLONG_MAX otherwise. With a range of 1 to 65535 both are refused, but with 0 to 65535
    // the first would be taken as a valid 0.
    if (policy.intRead == SETTINGS_INT_CONFIG) {
        return configValueToInt(v);
    }
    if (json_object_is_type(v, json_type_string)) {
        errno = 0;
        long long value = std::strtoll(json_object_get_string(v), nullptr, 10);
        // ERANGE is set for overflow in either direction, so a huge negative number also gives
        // LLONG_MAX.
        return errno == ERANGE ? LLONG_MAX : value;
    }
    if (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double) ||
        json_object_is_type(v, json_type_boolean)) {
        return json_object_get_int64(v);
    }
    return 0;
}

bool readBool(json_object *v) {
    if (json_object_is_type(v, json_type_string)) {
        const char *s = json_object_get_string(v);
        if (!std::strcmp(s, "true")) {
            return true;
        }
        if (!std::strcmp(s, "false")) {
            return false;
        }
    }
    // Strings other than "true" and "false" count as numbers: "2" is true, "on" is false. A null v
    // gives false.
    return configValueToInt(v) != 0;
}

// A SETTING_INT member: 1 with *out set when present and within range, 0 when missing, -1
// when out of range (logged).
int readRanged(const SettingsPolicy &policy, json_object *obj, const char *key, long long min,
               long long max, long long current, long long *out) {
    json_object *v = nullptr;
    if (!numberMember(policy, obj, key, &v)) {
        return 0;
    }
    long long value = readInteger(policy, v);
    // Both limits are inclusive. *out is written only here, so the caller's value survives the
    // other two results.
    if (value >= min && value <= max) {
        *out = value;
        return 1;
    }
    if (policy.rangeLog == SETTINGS_RANGE_IGNORED) {
        dbgPrint(policy.log, DBG_ERR, "%s: %s %lld out of range %lld..%lld, ignored", policy.prefix,
                 key, value, min, max);
    } else {
        dbgPrint(policy.log, DBG_ERR, "%s: %s %lld out of range, keeping %u", policy.prefix, key,
                 value, static_cast<unsigned>(current));
    }
    return -1;
}

} // namespace

void settingsDefaults(std::span<const SettingRow> rows) {
    for (const SettingRow &row : rows) {
        // Rows with SETTING_KEEP are skipped, so the caller's value stays in the field.
        if (!row.def.set) {
            continue;
        }
        if (isText(row.field)) {
            // A numeric default on a text field has no text and is stored as an empty one.
            storeText(nullptr, row.key, row.field, row.def.text ? row.def.text : "");
        } else {
            storeNumber(row.field, row.def.number);
        }
    }
}

// A refused value does not end the walk: the remaining rows are still applied and rc stays -1.
// After a failure the fields are therefore a mix of new and earlier values.
int settingsRead(const SettingsPolicy &policy, std::span<const SettingRow> rows, json_object *obj) {
    int rc = 0;
    for (const SettingRow &row : rows) {
        json_object *v = nullptr;
        switch (row.kind) {
        case SETTING_INT: {
            long long value = 0;
            int got = readRanged(policy, obj, row.key, row.min, row.max, currentNumber(row.field),
                                 &value);
            if (got > 0) {
                // Stored only after the range check; a missing member (0) changes neither the
                // field nor rc.
                storeNumber(row.field, value);
            } else if (got < 0) {
                rc = -1;
            }
            break;
        }
        case SETTING_WRAP:
            if (numberMember(policy, obj, row.key, &v)) {
                // No range check and no log: the value is cut to the field's width by
                // storeNumber().
                storeNumber(row.field, readInteger(policy, v));
            }
            break;
        case SETTING_FLAG:
            if (numberMember(policy, obj, row.key, &v)) {
                // This kind and SETTING_ONE use configValueToInt() whatever the policy's intRead
                // says. They differ on a value of 2, which gives 1 here and 0 there.
                storeNumber(row.field, configValueToInt(v) != 0 ? 1 : 0);
            }
            break;
        case SETTING_ONE:
            if (numberMember(policy, obj, row.key, &v)) {
                storeNumber(row.field, configValueToInt(v) == 1 ? 1 : 0);
            }
            break;
        case SETTING_BOOL:
            if (numberMember(policy, obj, row.key, &v)) {
                storeNumber(row.field, readBool(v) ? 1 : 0);
            }
            break;
        case SETTING_TEXT:
        case SETTING_TEXT_SET: {
            const char *text = configStringGet(obj, row.key);
            // Null covers a missing member, a null value, an object and an array. An empty text
            // clears the field under SETTING_TEXT but is skipped under SETTING_TEXT_SET.
            if (!text || (row.kind == SETTING_TEXT_SET && !text[0])) {
                break;
            }
            // After a refusal the field is empty; the default or earlier text is gone.
            if (!storeText(&policy, row.key, row.field, text)) {
                rc = -1;
            }
            break;
        }
        }
    }
    return rc;
}

bool settingsReadInt(const SettingsPolicy &policy, json_object *obj, const char *key, long long min,
                     long long max, long long *out) {
    // *out is also read, as the current value for the log, so it must be set before the call.
    // False stands for both a missing and a refused value.
    return readRanged(policy, obj, key, min, max, *out, out) > 0;
}
