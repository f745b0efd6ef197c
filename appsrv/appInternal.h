// State shared by the application server's files; not for other subsystems.
#pragma once

#include "appsrv/appsrv.h"
#include "core/dbg.h"
#include "core/textfmt.h"

#include <cstddef>

// The module's one state record.
struct AppSrvState {
    DbgModule *log;
    AppSrvConfig cfg;
    AppSrvStatistics stats;
    MqttEvClient mqtt;
    bool running;   // initialised and enabled; events are ignored otherwise
    bool listening; // uplink listener registered (once per process)
    AppSrvLookups lookups;
};

AppSrvState &appState();

// Text of an outside string made safe for a log line, held in a caller's buffer.
constexpr size_t APP_LOG_TEXT_MAX = 1024;

// Message texts of the uplink record kinds, built into t (cut when they do not fit). The record
// has its application and device; payloadLength is at most APP_UPLINK_PAYLOAD_MAX.
void appJoinText(TextFmt &t, const AppUplinkRecord *rec);
void appAckText(TextFmt &t, const AppUplinkRecord *rec);
void appStatusText(TextFmt &t, const AppUplinkRecord *rec);
// The uplink message: `now` is its timestamp, `object` the decoded Cayenne LPP object text
// (null for other payload formats).
void appUplinkText(TextFmt &t, const AppUplinkRecord *rec, unsigned now, const char *object);
// Appends a JSON string body (without the quotes) with every special character escaped.
void appJsonEscaped(TextFmt &t, const char *text, size_t len);
