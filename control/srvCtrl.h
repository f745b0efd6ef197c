// Control socket: a TCP listener on the loopback address for the gateway's management software.
// A client connects, sends one request (a 444-byte command frame or a JSON provisioning text)
// and gets one pretty-printed JSON reply; the connection is then closed. Server mode only;
// everything runs on the event-loop thread. Any local process may connect: keys included.
#pragma once

#include "core/bufio.h"
#include "core/evloop.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

struct json_object; // json-c
struct DbgModule;

constexpr size_t SRVCTRL_FRAME_SIZE = 444;
constexpr size_t SRVCTRL_READ_BUFFER = 8192;
constexpr size_t SRVCTRL_PAYLOAD_MAX = 242; // the frame's payload field
constexpr uint16_t SRVCTRL_PORT_DEFAULT = 57000;
constexpr int SRVCTRL_CLIENTS_DEFAULT = 16;
constexpr int SRVCTRL_IDLE_MS_DEFAULT = 5000;
constexpr int SRVCTRL_LOCK_WAIT_MS = 2000; // a provisioning request waits this long for UCI
constexpr int SRVCTRL_LOCK_RETRY_MS = 50;
constexpr int SRVCTRL_ACCEPT_PAUSE_MS = 1000; // the listener rests after accept() ran out

// Command codes of the frame.
enum SrvCtrlCmd : uint32_t {
    srvCtrlCmd_MoteGet = 0,
    srvCtrlCmd_MoteLogGet = 3,
    srvCtrlCmd_GatewayGet = 4,
    srvCtrlCmd_StatsGet = 7,
    srvCtrlCmd_MoteFcntReset = 8,
    srvCtrlCmd_MoteDownlink = 9,
};

// The command frame as read from its 444 bytes (little-endian integers).
struct SrvCtrlFrame {
    uint32_t id;
    uint32_t cmd;
    uint64_t eui; // DevEUI (0, 3, 8, 9) or gateway EUI (4)
    std::array<uint8_t, SRVCTRL_PAYLOAD_MAX> payload;
    uint16_t payloadLen;
    uint8_t fport;
    uint8_t confirmed;
};

// One accepted connection.
struct SrvCtrlClient {
    SrvCtrlClient *next; // the open connections
    SrvCtrlClient **pprev;
    int fd;
    sockaddr_in peer;
    char peerText[24];
    BufRd rd; // "SrvCtrlClient Read buffer"
    BufWr wr; // "SrvCtrlClient Write buffer"
    uint8_t closeAfterReply;
    uint8_t served;           // a whole request was taken: no more reading
    EvloopTimeout idleTimer;  // no whole request, or the reply not drained, in time
    EvloopTimeout retryTimer; // a provisioning request waits for the UCI lock
    json_object *pending;     // that request
    int retriesLeft;
    uint8_t batchRunning; // its batch is creating devices: the reply follows
};

// Settings: the environment variables QW_CTRL_PORT (0: any free port), QW_CTRL_MAX_CLIENTS,
// QW_CTRL_IDLE_MS and QW_CTRL_BATCH_MAX, read by srvCtrlInit.
struct SrvCtrlSettings {
    int port;
    int maxClients; // connections beyond are closed at once
    int idleMs;
};

struct SrvCtrlState {
    bool initialised;
    DbgModule *log; // "srvCtrl"
    int listenFd;
    uint16_t port;           // bound
    EvloopReady listenEntry; // "srvctl Listen Ready"
    EvloopTimeout acceptPause;
    bool acceptPaused;
    SrvCtrlSettings settings;
    SrvCtrlClient *clients;
    int clientCount;
};

// Once (later calls do nothing): settings, listener, read entry. Exits with status 1 when the
// socket cannot be bound or put to listening.
void srvCtrlInit();
// Closes every connection and the listener; srvCtrlInit may run again afterwards.
void srvCtrlTeardown();
// The listening socket on 127.0.0.1 at the configured port; exits with status 1 on failure.
int srvCtrlListenSockCreate();
// Handlers (exposed for tests).
void srvCtrlAccept(void *context);
void srvCtrlFrameRecv(void *context);
void SrvCtrlClientWriteCB(void *context);

const SrvCtrlState *srvCtrlState();
// Reads the settings from the environment (invalid values are logged and the default kept).
void srvCtrlSettingsRead(SrvCtrlSettings *out);

// ---- requests (srvCtrlRequest.cpp) ----

enum SrvCtrlGather {
    SRVCTRL_MORE = 0,     // no whole request yet
    SRVCTRL_FRAME = 1,    // the first 444 bytes are a command frame
    SRVCTRL_JSON = 2,     // *json holds the parsed provisioning object
    SRVCTRL_TOO_LONG = 3, // the buffer is full without a whole request
};
// Decides what the buffered bytes hold. A request whose first non-blank byte is "{" is JSON
// once its braces close and json-c parses it (bytes after it are ignored); anything else, and
// text that does not parse, is a frame once 444 bytes are in.
int srvCtrlGather(const uint8_t *buf, size_t fill, size_t capacity, json_object **json);
// The frame's fields from its 444 bytes.
SrvCtrlFrame srvCtrlFrameDecode(const uint8_t *bytes);
// The reply object of a command frame ("id", "data" where the command has one, "status").
json_object *srvCtrlCommand(const SrvCtrlFrame *frame);
