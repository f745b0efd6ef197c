// State shared by the application server's files; not for other subsystems.
#pragma once

#include "appsrv/appsrv.h"
#include "core/dbg.h"

#include <cstddef>

// The module's one state record.
struct AppSrvState {
    DbgModule *log;
    AppSrvConfig cfg;
    AppSrvStatistics stats;
    MqttEvClient mqtt;
    bool running;   // initialised and enabled; events are ignored otherwise
    bool listening; // uplink listener registered (once per process)
};

AppSrvState &appState();

// Text of an outside string made safe for a log line, held in a caller's buffer.
constexpr size_t APP_LOG_TEXT_MAX = 1024;

// A JSON text built from pieces in a fixed buffer. Once a piece does not fit the text is
// marked cut and must not be sent.
struct AppText {
    char buf[APP_MESSAGE_MAX];
    size_t len;
    bool cut;
};
void appTextInit(AppText *t);
void appTextAdd(AppText *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends a JSON string body (without the quotes) with every special character escaped.
void appTextAddEscaped(AppText *t, const char *text, size_t len);
// Replaces a trailing ',' by c, or appends c.
void appTextClose(AppText *t, char c);
