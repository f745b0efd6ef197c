// Table-driven settings: one row per key of a section ({key, kind, field, min, max, default})
// and one reader that applies a table to a JSON object of the configuration document.
#pragma once

#include <json-c/json.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct DbgModule;

// How a row turns the member's value into the field.
enum SettingKind {
    SETTING_INT,      // whole number within [min, max]; outside it the value is refused (logged)
    SETTING_WRAP,     // whole number cut to the field's width (a byte keeps value & 0xff)
    SETTING_FLAG,     // 1 when the number is non-zero, else 0
    SETTING_ONE,      // 1 when the number is exactly 1, else 0
    SETTING_BOOL,     // as configBoolGet: "true"/"false", else a non-zero number
    SETTING_TEXT,     // text of a string or number member (configStringGet)
    SETTING_TEXT_SET, // as SETTING_TEXT, but an empty text leaves the field as it is
};

// The field a row fills; its storage follows from the pointer given.
struct SettingField {
    enum Store { U8, I8, U16, I16, U32, INT, CHARS, STRING, OPT_STRING, HEAP_TEXT };
    Store store;
    void *ptr;
    size_t size; // CHARS: capacity including the terminating NUL

    SettingField(uint8_t *p) : store(U8), ptr(p), size(0) {}
    SettingField(int8_t *p) : store(I8), ptr(p), size(0) {}
    SettingField(uint16_t *p) : store(U16), ptr(p), size(0) {}
    SettingField(int16_t *p) : store(I16), ptr(p), size(0) {}
    SettingField(uint32_t *p) : store(U32), ptr(p), size(0) {}
    SettingField(int *p) : store(INT), ptr(p), size(0) {}
    template <size_t N> SettingField(char (&text)[N]) : store(CHARS), ptr(text), size(N) {}
    SettingField(std::string *p) : store(STRING), ptr(p), size(0) {}
    SettingField(std::optional<std::string> *p) : store(OPT_STRING), ptr(p), size(0) {}
    // A malloc'd copy (safe_strdup); a text already there is freed when replaced.
    SettingField(char **p) : store(HEAP_TEXT), ptr(p), size(0) {}
};

// What settingsDefaults() puts into a field: a number, a text, or nothing (SETTING_KEEP: the
// field keeps what the caller set, e.g. a band plan's value).
struct SettingDefault {
    bool set;
    long long number;
    const char *text;

    template <std::integral T>
    constexpr SettingDefault(T v) : set(true), number(v), text(nullptr) {}
    constexpr SettingDefault(const char *t) : set(true), number(0), text(t) {}
    constexpr SettingDefault() : set(false), number(0), text(nullptr) {}
};
inline constexpr SettingDefault SETTING_KEEP{};

struct SettingRow {
    const char *key;
    SettingKind kind;
    SettingField field;
    long long min; // SETTING_INT only
    long long max;
    SettingDefault def;
};

// How SETTING_INT and SETTING_WRAP read a number.
enum SettingsIntRead {
    // As configIntGet: a string's leading decimal number (0 when it overflows), a number,
    // a boolean as 0/1, anything else 0.
    SETTINGS_INT_CONFIG,
    // A string's leading decimal number, saturated to the largest value when it overflows;
    // numbers and booleans as json-c's 64-bit reading; objects and arrays 0.
    SETTINGS_INT_SATURATE,
};

// The line logged for a SETTING_INT value out of range; the value is then not taken.
enum SettingsRangeLog {
    SETTINGS_RANGE_IGNORED, // "<prefix>: <key> <value> out of range <min>..<max>, ignored"
    SETTINGS_RANGE_KEEPING, // "<prefix>: <key> <value> out of range, keeping <current>"
};

// What a text too long for a char array field does.
enum SettingsTextFit {
    SETTINGS_TEXT_CUT,    // cut to the field, silently
    SETTINGS_TEXT_REFUSE, // field left empty, logged "<prefix>: setting "<key>" longer than <n>
                          // characters", and the read fails
};

// Each module's own wording and reading rules, shared by its tables.
struct SettingsPolicy {
    DbgModule *log;
    const char *prefix; // the function name the log lines start with
    SettingsIntRead intRead;
    // True: a member whose value is null reads as 0 for the number kinds, as configIntGet and
    // configFlagGet do. False: a null member counts as missing. Texts: null is always missing.
    bool nullIsZero;
    SettingsRangeLog rangeLog;
    SettingsTextFit textFit;
};

// Puts each row's default into its field (rows with SETTING_KEEP are left alone).
void settingsDefaults(std::span<const SettingRow> rows);
// Reads the rows' members of `obj` (null: none), in table order. A missing member leaves its
// field as it is. 0, or -1 when a value was refused (logged with its key).
int settingsRead(const SettingsPolicy &policy, std::span<const SettingRow> rows, json_object *obj);
// One SETTING_INT value outside a table (channel entries). True when present and within
// [min, max]; a value out of range is logged by the policy and leaves *out unchanged.
bool settingsReadInt(const SettingsPolicy &policy, json_object *obj, const char *key, long long min,
                     long long max, long long *out);
