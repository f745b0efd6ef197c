// quenwick-sim: plays packet forwarders, devices and an MQTT application against the daemon.
#include "tools/sim/sim.h"

#include "core/dbg.h"

#include <csignal>
#include <cstdio>

namespace {

// Goes to stdout with status 0 when help is asked for, and to stderr after the error text when
// parsing fails. The exit status line at the end has to stay in step with the values main returns.
const char kUsage[] =
    "usage: quenwick-sim [--scenario FILE] [options]\n"
    "  --server HOST:PORT        the daemon's packet-forwarder port (127.0.0.1:1700)\n"
    "  --mqtt HOST:PORT          broker of the application topics (no application without)\n"
    "  --otaa N | --abp N        N class A devices, unconfirmed, FPort 10, 12 bytes\n"
    "  --devices C:otaa|abp:A|C:conf|unconf:FPORT:BYTES[:DOWNBYTES]   a group of devices\n"
    "                            (repeatable); BYTES up to 222 (above 51 only at fast data\n"
    "                            rates), DOWNBYTES of the application's downlinks (6..242)\n"
    "  --lptp C:otaa|abp:A|C:LTYPE:UPBYTES:DOWNBYTES[:ACKMS][:deaf]   a group of LPTP devices:\n"
    "                            one message each way (up to 1024 bytes), ACK uplink after\n"
    "                            ACKMS (1200); deaf: never acknowledges its first downlink\n"
    "  --gateways G --max-gw-per-uplink K   G gateways; each uplink heard by 1..K\n"
    "  --rate R --duration S | --uplinks N  uplinks/s over all devices; run length\n"
    "  --rates R1,R2,.. --step-seconds S    rising rates, one step each\n"
    "  --downlink-every N [--confirmed-downlinks]   application answers every Nth uplink\n"
    "  --expect-all              missing messages, downlinks or acks are errors\n"
    "  --join-rate R --min-gap-ms MS --keepalive-ms MS --drain-ms MS --seed N\n"
    "  --app-id N --app-eui HEX --netid N\n"
    "  --daemon-pid PID          sample the daemon's CPU time and RSS per step\n"
    "  --json-out FILE           results as JSON\n"
    "  --verbose                 one line per join, uplink and downlink\n"
    "  --region NAME             band plan of devices and gateways (US915, AU915, CN470,\n"
    "                            IN865, AS923, KR920, EU433, RU864, EU868)\n"
    "  --write-config FILE [--config-base FILE] [--write-only]\n"
    "                            the daemon's configuration document for this scenario\n"
    "Exit status: 0 pass, 1 MIC/counter/deadline/slot/payload errors, 2 setup failure.\n";

// Runs in signal context for SIGINT and SIGTERM, where stdio and allocation are not allowed, so
// reporting belongs in main after the run.
void onSignal(int) {
    evloopAbort();
}

} // namespace

// Parses the scenario, prepares the run, writes the daemon's configuration if asked, then plays
// the run and reports it. Bad arguments, a failed configuration write and a failed setup return 2
// before any report.
int main(int argc, char **argv) {
    // Looks at the first argument alone, before any setup; a help flag further back goes to
    // simScenarioParse like other options.
    if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        fputs(kUsage, stdout);
        return 0;
    }
    DbgConfig dc{"SIM", "QUENWICK_SIM_DBG_LEVELS", 0, DBG_ERR};
    dbgInit1(&dc);
    dbgRedirectStream(stderr, 0);
    SimScenario sc;
    std::string error;
    if (simScenarioParse(argc, argv, &sc, &error) != 0) {
        fprintf(stderr, "quenwick-sim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // A pipe or file would otherwise be fully buffered and show the events in late chunks. The
    // mode has to be set before anything is written to stdout.
    if (sc.verbose) {
        setvbuf(stdout, nullptr, _IOLBF, 0); // event lines interleave with other programs' output
    }
    static SimRun run; // large and long-lived; the event loop keeps pointers into it
    simRunInit(&run, sc);
    if (!sc.writeConfig.empty()) {
        // The document is built from the initialised run. Without an MQTT host the scenario's port
        // is ignored and the standard MQTT port 1883 goes in.
        if (simWriteConfig(&run, sc.configBase, sc.writeConfig, sc.serverPort,
                           sc.mqttHost.empty() ? 1883 : sc.mqttPort, &error) != 0) {
            fprintf(stderr, "quenwick-sim: %s\n", error.c_str());
            return 2;
        }
        if (sc.writeOnly) {
            return 0;
        }
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // Writing to a connection the peer has closed would otherwise kill the process; ignored, the
    // write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    int rc = simRunExecute(&run);
    // Setup failed, so there are no results to put in a table or JSON.
    if (rc == 2) {
        return 2;
    }
    simReportTable(&run, stdout);
    // A JSON file that cannot be written gives a message, while the exit status stays the one of
    // the run.
    if (!sc.jsonOut.empty() && simReportJson(&run, sc.jsonOut) != 0) {
        fprintf(stderr, "quenwick-sim: cannot write %s\n", sc.jsonOut.c_str());
    }
    return rc;
}
