// quenwick-confgen: builds the configuration document from the UCI packages "quenwick" and
// "lora_pkt_fwd" and prints it pretty (two-space indentation, no final newline). The UCI
// directory is /etc/config unless QW_UCI_CONFDIR names another.
#include "config/config.h"
#include "core/dbg.h"

#include <cstdio>
#include <cstring>

int main() {
    // Log lines (unreadable UCI lines) go to standard error, never into the document.
    DbgConfig cfg = {"QUENWICK", "QUENWICK_DBG_LEVELS", 0, 1};
    dbgInit1(&cfg);
    json_object *doc = uciConfigToJson();
    if (!doc) {
        return 1;
    }
    const char *text = json_object_to_json_string_ext(
        doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
    std::fwrite(text, 1, std::strlen(text), stdout);
    std::fflush(stdout);
    json_object_put(doc);
    return 0;
}
