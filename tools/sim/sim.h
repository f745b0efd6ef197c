// quenwick-sim: UDP packet forwarders and LoRaWAN 1.0 devices (EU868) played against the daemon,
// with an optional MQTT application that checks what reaches the application topics.
// Everything runs on one event loop; gateways, devices and the application are plain records
// held in one SimRun.
#pragma once

#include "core/evloop.h"
#include "core/unique.h"
#include "core/mqttev.h"
#include "tools/sim/simRegion.h"

#include <array>
#include <random>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// ---- Owned descriptor ----

using SimFd = UniqueFd; // a socket or pipe of the simulator

// ---- Scenario ----

enum SimActivation : uint8_t { SIM_OTAA = 0, SIM_ABP = 1 };

// One group of identical devices in a scenario.
struct SimDeviceGroup {
    int count = 0;
    SimActivation activation = SIM_OTAA;
    char devClass = 'A';    // 'A' or 'C'
    bool confirmed = false; // confirmed uplinks
    uint8_t fport = 10;
    uint8_t payloadLen = 12;
    uint8_t downLen = 6; // bytes of the application's downlinks (6..242)
    // Large-payload transfer devices (--lptp): message bytes up (0: a plain device) and down,
    // LTYPE of uplink messages, delay of the ACK uplink after a fragment, and deaf (never
    // acknowledges its first downlink message, which the network must then fail).
    int lptpUp = 0;
    int lptpDown = 0;
    uint8_t lptpType = 0;
    int lptpAckMs = 1200;
    bool lptpDeaf = false;
};

struct SimScenario {
    std::string serverHost = "127.0.0.1";
    int serverPort = 1700;
    std::string mqttHost; // empty: no application role
    int mqttPort = 1883;
    int appId = 1; // application ID used in topics and in the written configuration
    uint64_t appEui = 0x70B3D57ED0000001ull;
    uint8_t netId = 19; // "network_id": top 7 bits of DevAddrs
    int gateways = 1;
    int maxGatewaysPerUplink = 3; // k: each transmission is heard by 1..k gateways
    std::vector<SimDeviceGroup> groups;
    double rate = 1.0;             // uplinks per second over all devices
    std::vector<double> rateSteps; // when set, one step per rate, stepSeconds each
    double stepSeconds = 10.0;
    double duration = 0.0;    // seconds of uplinks; 0 = until uplinksPerDevice are sent
    int uplinksPerDevice = 0; // 0 = unlimited (duration bounds the run)
    double joinRate = 200.0;  // join requests per second at most
    int minGapMs = 1000;      // least time between two uplinks of one device
    int keepaliveMs = 5000;   // PULL_DATA period
    int drainMs = 3000;       // wait after the last uplink for messages and downlinks
    int downlinkEvery = 0;    // the application answers every Nth uplink of a device
    bool confirmedDownlinks = false;
    bool expectAll = false; // missing messages, downlinks or acks count as errors
    int progress = -1;      // -1: only for runs longer than 5 s
    uint32_t seed = 1;
    int daemonPid = 0;       // CPU and RSS of this process are sampled per step
    std::string jsonOut;     // results as JSON
    std::string writeConfig; // write the daemon's configuration document here
    std::string configBase;  // ... starting from this document
    bool writeOnly = false;  // write the configuration and stop
    bool verbose = false;    // one line per join, uplink and downlink
    std::string region;      // band plan ("US915", ...); empty: the original EU868 devices
};

// Parses command-line flags (and a --scenario JSON file). 0, or -1 with a message in *error.
int simScenarioParse(int argc, char **argv, SimScenario *s, std::string *error);
// Reads a scenario JSON text into *s (keys as the long flags, with "_" for "-"). 0 or -1.
int simScenarioLoadJson(const std::string &text, SimScenario *s, std::string *error);

// ---- Devices ----

struct SimDeviceKeys {
    uint64_t devEui;
    uint64_t appEui;
    uint32_t devAddr; // ABP: configured; OTAA: 0 until joined
    std::array<uint8_t, 16> appKey;
    std::array<uint8_t, 16> nwkSKey;
    std::array<uint8_t, 16> appSKey;
};

// Reception of one transmission by one gateway.
struct SimHeard {
    int gateway;
    uint32_t tmst;
};

enum { SIM_MAX_HEARD = 8, SIM_FOPTS_MAX = 15 };

struct SimDevice {
    int index;
    SimDeviceGroup kind;
    SimDeviceKeys keys;
    double x, y; // position, metres

    // Session.
    bool joined;
    uint16_t devNonce; // last one sent
    uint32_t netId;
    uint32_t rxDelayUs; // RX1 delay (1 s unless the join accept says otherwise)
    uint8_t rx1DrOffset;
    uint8_t rx2Dr;
    int dr;               // uplink data rate index
    uint32_t fcntUp;      // next uplink counter
    int64_t fcntDownLast; // -1 before the first downlink of the session
    uint8_t fopts[SIM_FOPTS_MAX];
    uint8_t foptsLen; // MAC answers for the next uplink
    bool ackPending;  // a confirmed downlink waits for its ACK
    bool awaitingAck; // a confirmed uplink waits for the network's ACK

    // Radio bookkeeping of the last transmission.
    bool isJoinPending;
    int64_t lastTxUs;
    SimHeard heard[SIM_MAX_HEARD];
    int heardCount;
    int uplinksSent;
    int rxGot;                            // "rx" messages the application saw for this device
    int confirmedSent;                    // confirmed uplinks
    int acksGot;                          // downlinks acknowledging them
    int ackUplinks;                       // uplinks that carried our ACK of a confirmed downlink
    int appAcks;                          // "ack" messages the application saw
    int downlinkSeqSent;                  // application downlinks published for this device
    int downlinkSeqGot;                   // application downlinks received by the device
    std::array<int64_t, 16> sentUsByFcnt; // uplink send times, indexed by fcnt16 & 15
    SimDeviceRadio radio;                 // channels and windows under --region
};

// Fills the device's identity and keys from the scenario seed: the same index always gives the
// same DevEUI, keys and ABP address, so a written configuration matches a later run.
void simDeviceInit(SimDevice *d, int index, const SimDeviceGroup &kind, const SimScenario &s);

// Builds a join request with a fresh DevNonce; returns its size (23).
size_t simDeviceJoinRequest(SimDevice *d, uint8_t *out);
// Builds the next data uplink (FCnt, FOpts answers, ACK bit, FPort, encrypted payload, MIC)
// and advances the counter; returns its size.
size_t simDeviceDataUplink(SimDevice *d, uint8_t *out);
// The application payload a device sends with a 16-bit counter (also what the application
// checks on the "rx" topic).
void simDevicePayload(const SimDevice *d, uint16_t fcnt16, uint8_t *out, size_t len);

enum SimDownResult {
    SIM_DL_OK = 0,
    SIM_DL_NOT_MINE = 1, // another DevAddr, or not a downlink frame
    SIM_DL_MIC = 2,      // MIC mismatch
    SIM_DL_FCNT = 3,     // counter not above the last one
    SIM_DL_FORMAT = 4,   // malformed frame or join accept
};

// What a device learnt from one downlink.
struct SimDownInfo {
    bool joinAccept;
    bool confirmed;
    bool ackBit; // the network acknowledged our confirmed uplink
    int port;    // -1: no port
    uint32_t fcnt;
    uint8_t payload[256];
    size_t payloadLen;
    int macCommands; // MAC requests answered
};

// Join accept: runs the forward cipher, checks the MIC, takes DevAddr and RX settings and
// derives both session keys. Data downlink: checks DevAddr, MIC and counter, decrypts, answers
// MAC requests (into the next uplink's FOpts) and notes a confirmed downlink for the next ACK.
SimDownResult simDeviceDownlink(SimDevice *d, const uint8_t *phy, size_t size, SimDownInfo *info);

// ---- Packet forwarder ----

enum : uint8_t {
    SIM_PUSH_DATA = 0,
    SIM_PUSH_ACK = 1,
    SIM_PULL_DATA = 2,
    SIM_PULL_RESP = 3,
    SIM_PULL_ACK = 4,
    SIM_TX_ACK = 5,
};

// One "rxpk" element.
struct SimRxpk {
    uint32_t tmst;
    uint32_t freqHz;
    int chan;
    int sf; // 7..12
    int bwKHz;
    float rssi;
    float snr;
    const uint8_t *phy;
    size_t size;
};

// One "txpk" object as a gateway reads it.
struct SimTxpk {
    bool imme;
    uint32_t tmst;
    double freqMHz;
    int rfch;
    int powe;
    std::string modu;
    std::string datr;
    std::string codr;
    bool ipol;
    int size;
    uint8_t phy[256];
    size_t phyLen;
};

// Header of a gateway-sent datagram: version 2, token, identifier, EUI (MSB first). Returns 12.
size_t simGwHeader(uint8_t *out, uint16_t token, uint8_t id, uint64_t eui);
// Appends one rxpk element's JSON to out (without separators); returns its length or -1 when it
// does not fit.
int simGwFormatRxpk(char *out, size_t cap, const SimRxpk &r);
// Parses the JSON of a PULL_RESP ("{"txpk":{...}}"). 0, or -1 when it is not a usable txpk.
int simGwParseTxpk(const char *json, size_t len, SimTxpk *t);
// An acknowledgement from the server: exactly 4 bytes, version 2, the token, the identifier.
bool simGwIsAck(const uint8_t *buf, size_t len, uint16_t token, uint8_t id);

struct SimRun;

struct SimGateway {
    SimRun *run;
    int index;
    uint64_t eui;
    double x, y;
    uint32_t counterOffset; // concentrator counter = monotonic µs + offset (wraps at 2^32)
    SimFd fd;
    EvloopReady readEntry;
    EvloopTimeout keepalive;
    uint16_t nextToken;
    std::unordered_map<uint16_t, int64_t> pushOutstanding; // token -> send time
    int keepalives;
    uint16_t pullToken;
    int64_t pullSentUs;
    std::string pending; // rxpk elements waiting for the next PUSH_DATA, comma separated
    int pendingCount;
    // Counters.
    uint64_t pushSent, pushAcked, pullSent, pullAcked, badAcks, pullResp, txAcks;
};

// Concentrator counter of a gateway now.
uint32_t simGwTmst(const SimGateway *g);
// Opens the gateway's socket towards the server and arms its keep-alive (first PULL_DATA now).
int simGwStart(SimGateway *g);
void simGwStop(SimGateway *g);
// Queues one received frame; simGwFlush sends whatever is queued in one PUSH_DATA.
void simGwQueueRxpk(SimGateway *g, const SimRxpk &r);
void simGwFlush(SimGateway *g);

// ---- Application (MQTT) ----

// A class C downlink waiting for its time.
struct SimDelayedDown {
    int64_t dueUs;
    int device;
    bool confirmed;
};

struct SimApp {
    SimRun *run;
    MqttEvClient client;
    bool connected;
    bool subscribed;
    std::vector<SimDelayedDown> delayed; // in due order
};

// Publishes the delayed downlinks that are due.
void simAppPoll(SimApp *a, int64_t nowUs);

int simAppStart(SimApp *a);
void simAppStop(SimApp *a);
// Publishes one downlink for the device on its "tx" topic; returns 0 or -1.
int simAppSendDownlink(SimApp *a, SimDevice *d, bool confirmed);
// The downlink payload the application sends for a device and sequence number.
size_t simAppDownlinkPayload(const SimDevice *d, int seq, uint8_t *out);
// True when a payload a device received is one of the application's downlinks for it.
bool simAppDownlinkCheck(const SimDevice *d, const uint8_t *p, size_t len);
constexpr int SIM_APP_DOWN_PORT = 20;

// ---- Results ----

struct SimStats {
    uint64_t joinRequests, joinAccepts, joinTimeouts;
    uint64_t uplinks, rxpkSent;
    uint64_t downlinks, classADown, classCDown, early500, missed, late; // late: < 500 ms lead
    uint64_t micErrors, fcntErrors, formatErrors, slotErrors, unmatched;
    uint64_t appJoin, appRx, appAck, appStatus, appDown, appDownGot, payloadErrors;
    uint64_t macAnswered, acksSent, acksGot;
    uint64_t missing;                // expectAll: messages, downlinks or acks that never came
    uint64_t regionErrors, unheard;  // --region: plan rules broken; uplinks on unheard channels
    std::vector<uint32_t> latencyUs; // uplink to MQTT, beyond the 200 ms gather window
    std::vector<int32_t> leadUs;     // class A RX1 downlinks: time left before RX1 opens
};

// One rate step of a rising-rate run.
struct SimStepResult {
    double offered;
    double seconds;
    double uplinksPerSec;
    uint64_t uplinks, appRx;
    double cpuUsPerUplink; // daemon, -1 when not sampled
    double p50Ms, p99Ms, p999Ms;
    double early500Share; // of class A RX1 downlinks; -1 when there were none
    uint64_t missed;
    long rssKb;
};

// Percentile (0..100) of a sample, in the sample's unit; 0 for an empty sample.
double simPercentile(std::vector<uint32_t> v, double pct);
void simReportTable(const SimRun *r, FILE *out);
void simReportProgress(SimRun *r, FILE *out);
int simReportJson(const SimRun *r, const std::string &path);
// Errors that make the run fail: MIC, counter, deadline, slot and payload errors (and missing
// traffic with expectAll).
uint64_t simErrorCount(const SimRun *r);

// ---- Run ----

struct SimRun {
    SimScenario sc;
    std::vector<SimGateway> gateways;
    std::vector<SimDevice> devices;
    std::unordered_map<uint32_t, int> byAddr;   // DevAddr -> device index
    std::unordered_map<uint64_t, int> byEui;    // DevEUI -> device index
    std::unordered_map<uint64_t, int> joinWait; // (gateway << 32 | RX1 tmst) -> device
    SimApp app;
    SimStats st;
    std::vector<SimStepResult> steps;
    std::mt19937 rng;
    EvloopTimeout tick, progressTimer;
    int64_t startUs, uplinkStartUs, endUs, hardEndUs;
    size_t cursor; // round-robin position among devices
    double credit; // uplinks owed to the rate
    double joinCredit;
    size_t joinCursor;
    int64_t lastTickUs;
    bool gatewaysReady, allJoined, uplinkPhase, uplinksDone;
    size_t devicesDone; // devices that sent all their uplinks (counted runs)
    // Rising-rate steps: start times, and per step the counters that the report needs.
    std::vector<int64_t> stepStartUs;
    std::vector<uint64_t> stepUplinks, stepRx, stepClassA, stepEarly, stepMissed;
    std::vector<std::vector<uint32_t>> stepLatency;
    std::vector<long> stepCpuUs; // daemon CPU at each step start (and at the end)
    std::vector<long> stepRssKb;
    uint64_t lastProgressUplinks;
    int sampledStep;
};

// The step an uplink sent at `us` belongs to (0 before the uplink phase).
int simRunStepOf(const SimRun *r, int64_t us);

int64_t simNowUs(); // monotonic clock

// Sets up gateways and devices from the scenario (no sockets).
void simRunInit(SimRun *r, const SimScenario &sc);
// Runs the scenario to its end; returns the process exit status (0, or 1 on any error).
int simRunExecute(SimRun *r);
// Handles a PULL_RESP that gateway g received (also used by the tests).
// Returns the TX_ACK error text the gateway answers with ("NONE", "TOO_LATE").
const char *simRunDownlink(SimRun *r, SimGateway *g, const SimTxpk &t);
// The gateways that hear one transmission of a device now, strongest first (1..k).
int simRunHearing(SimRun *r, const SimDevice *d, int *gw, float *rssi, float *snr);

// ---- Large-payload transfer (simLptp.cpp) ----

constexpr uint8_t SIM_LPTP_DOWN_PORT = 30;
// Parses COUNT:otaa|abp:A|C:LTYPE:UPBYTES:DOWNBYTES[:ACKMS][:deaf]. True when valid.
bool simLptpParseGroup(const std::string &text, SimDeviceGroup *g);
// Sizes the per-device state for the run's devices.
void simLptpInit(SimRun *r);
// True when an LPTP device should send an uplink now (a fragment, an ACK, or a poll of a
// class A device that waits for a downlink).
bool simLptpWantsUplink(SimRun *r, SimDevice *d, int64_t nowUs);
// Writes the FRMPayload of the device's next uplink (the next fragment, or nothing when only
// an ACK or a poll is due) into out, `room` bytes at most; returns its size.
size_t simLptpUplinkPayload(SimDevice *d, uint8_t *out, size_t room);
// A data downlink the device received on a port: reassembly, CHK, FCNT and FSER checks.
void simLptpDownlink(SimRun *r, SimDevice *d, const SimDownInfo &info);
// An "rx" message of an LPTP device at the application: "data" and "size" checked; the first
// message of a device makes the application send its downlink messages.
void simLptpAppRx(SimRun *r, SimDevice *d, struct json_object *root);
void simLptpReport(const SimRun *r, FILE *out);
uint64_t simLptpErrors(const SimRun *r);
uint64_t simLptpMissing(const SimRun *r);

// ---- Configuration output ----

// Writes the daemon's configuration document for the scenario: `base` (a document such as
// examples/ostrand.json) with the bridge port, the broker and one application holding the
// scenario's devices. 0, or -1 with *error.
int simWriteConfig(const SimRun *r, const std::string &basePath, const std::string &outPath,
                   int udpPort, int brokerPort, std::string *error);
