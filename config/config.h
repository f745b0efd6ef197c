// The configuration document: loading, access while the modules initialise, the readers'
// value conversions, and its generation from the UCI packages "quenwick" and "lora_pkt_fwd".
#pragma once

#include <json-c/json.h>

// --- The document held by the daemon -------------------------------------------------------

// Loads the document: the file at `path` when given (parsed as one JSON object; anything else
// is logged "Cannot load config file %s - load config from UCI"), else or then the document
// built by uciConfigToJson(). Replaces a document already held. 0, or -1 when nothing could be
// built (the caller ends the worker).
int configDocumentLoad(const char *path);
// The document (owned here), or null when none is held. Readers copy what they keep.
json_object *configDocumentGet();
// Releases the document; configDocumentGet() returns null from then on.
void configDocumentRelease();
// Parses a file as one JSON object (trailing text other than white space is an error).
// Returns a new object owned by the caller, or null.
json_object *configParseFile(const char *path);

// The device database path: set by -D, else "/etc/quenwick/mote_db". The text is copied.
void moteDbPathSet(const char *path);
const char *moteDbPathGet();

// --- Reading values ------------------------------------------------------------------------
// Scalars are usually strings ("1883"); readers also take numbers. These never fail on a
// wrong JSON type: a string without a leading decimal number reads as 0, a boolean as 0/1,
// an object, array or null as 0.

// The member `key` of an object (null when obj is not an object or the key is missing).
json_object *configMember(json_object *obj, const char *key);
// Integer value of a member; `def` when the key is missing. 64 bits on every host (a 32-bit
// long would read 4294967296 as 0 on the router).
long long configIntGet(json_object *obj, const char *key, long long def);
// Non-zero value of a member; `def` when missing.
bool configFlagGet(json_object *obj, const char *key, bool def);
// Boolean member (true/false; numbers non-zero; strings "true"/"false" or a number); `def`
// when missing.
bool configBoolGet(json_object *obj, const char *key, bool def);
// Text of a string or number member (a number in its JSON form); null when missing or of
// another type. Valid while the document is held.
const char *configStringGet(json_object *obj, const char *key);
// Member of the given type, else null.
json_object *configObjectGet(json_object *obj, const char *key);
json_object *configArrayGet(json_object *obj, const char *key);
// Integer value of any JSON value by the same rules.
long long configValueToInt(json_object *value);

// --- Generation from UCI ---------------------------------------------------------------------

// Builds the document from the UCI packages "quenwick" and "lora_pkt_fwd" (configuration
// directory of platform/uci). The caller owns the result. An empty object when the package
// "quenwick" or its "gwbridge" section is missing; null only when no object can be made.
json_object *uciConfigToJson();

// The value of "package.section.option" (section: a name or "@type[index]") as a malloc'd copy
// the caller frees, or null when the path does not resolve or names a list.
char *uci_get_config_option(const char *path);
