// fennic: the management library from the command line. Exit 0, 1 on failure, 2 on usage.
#include "libfennic/fennic.h"
#include "tools/fennic/fennicPrint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Maps each command word to one handler that calls the management library and prints the result as
// KEY=value lines or a bare value. The handlers return the exit status instead of exiting, so main
// simply passes it on. Results go to standard output and failures to standard error. The library
// calls report little more than a code, so the handlers work out the message from that code, from
// errno or by probing the files concerned.
const char kHelp[] =
    "NAME\n"
    "    fennic - gateway management: factory data, system figures, UCI, channel plans\n"
    "\n"
    "SYNOPSIS\n"
    "    fennic factory [--show-secrets]\n"
    "    fennic features\n"
    "    fennic system\n"
    "    fennic iface NAME\n"
    "    fennic uci get PACKAGE.SECTION.OPTION\n"
    "    fennic uci set PACKAGE.SECTION[.OPTION] VALUE\n"
    "    fennic plan FILE\n"
    "    fennic --help\n"
    "\n"
    "DESCRIPTION\n"
    "    factory   prints the factory information block of /dev/plinth as KEY=value lines in\n"
    "              the block's own key names. PRODUCT_KEY and DEV_SECRET are masked unless\n"
    "              --show-secrets is given.\n"
    "    features  prints the device feature record of /dev/plinth.\n"
    "    system    prints CPU and memory usage, uptime, software version and vendor.\n"
    "    iface     prints the counters of one network interface and its byte rates over one\n"
    "              second.\n"
    "    uci get   prints the value of an option (section: a name or @type[index]).\n"
    "    uci set   sets an option, or without an option the section's type, and saves the\n"
    "              package.\n"
    "    plan      reads a gateway channel plan (JSON with \"region\" and \"channels\"), plans\n"
    "              it onto concentrators and writes the sx1301_N sections of lora_pkt_fwd.\n"
    "\n"
    "ENVIRONMENT\n"
    "    FENNIC_ROOT     directory placed before /dev/plinth, /proc, /tmp/sysstat/mpstat and\n"
    "                    /etc/openwrt_version (tests).\n"
    "    QW_UCI_CONFDIR  UCI configuration directory (default /etc/config).\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success, 1 failure (a message names the file and the cause), 2 usage error.\n";

// Returns the status instead of exiting, so callers must return its result.
int usage(const char *why) {
    std::fprintf(stderr, "fennic: %s\nTry 'fennic --help'.\n", why);
    return 2;
}

// An empty variable counts as unset. The root is joined as it is: "/tmp/t" and "/proc/uptime" give
// "/tmp/t/proc/uptime". In this program the result serves messages and readability checks; the
// library is not handed these paths.
std::string rooted(const char *fixed) {
    const char *root = secure_getenv("FENNIC_ROOT");
    return root && root[0] ? std::string(root) + fixed : std::string(fixed);
}

// Code 5 is worded as a failure to reach the device, any other as a failed ioctl. The caller
// passes errno as an argument because building the path could change it before it is printed.
int plinthFailure(int rc, int err) {
    std::string dev = rooted("/dev/plinth");
    if (rc == 5) {
        std::fprintf(stderr, "fennic: %s: %s (is plinth loaded?)\n", dev.c_str(),
                     std::strerror(err));
    } else {
        std::fprintf(stderr, "fennic: %s: ioctl: %s\n", dev.c_str(), std::strerror(err));
    }
    return 1;
}

int cmdFactory(bool showSecrets) {
    fennic_einfo e;
    // Cleared so that a failure which sets no errno does not print the cause of some earlier,
    // unrelated error.
    errno = 0;
    int rc = DEV_ELBL_GetElableInfo(&e);
    if (rc != 0) {
        return plinthFailure(rc, errno);
    }
    fennicPrintFactory(&e, showSecrets, stdout);
    return 0;
}

int cmdFeatures() {
    fennic_feature f;
    errno = 0;
    int rc = DEV_FC_GetFCInfo(&f);
    if (rc != 0) {
        return plinthFailure(rc, errno);
    }
    fennicPrintFeatures(&f, stdout);
    return 0;
}

int cmdSystem() {
    fennic_system_stat st = {};
    if (fennic_get_system_stat(&st) != 0) {
        // The call tells only that it failed, so the input files are tried in turn and the first
        // unreadable one is named with its cause. If all can be read, their contents must be the
        // problem, which the message after the loop says.
        for (const char *p : {"/tmp/sysstat/mpstat", "/proc/meminfo", "/proc/uptime"}) {
            std::string path = rooted(p);
            if (access(path.c_str(), R_OK) != 0) {
                std::fprintf(stderr, "fennic: %s: %s\n", path.c_str(), std::strerror(errno));
                return 1;
            }
        }
        std::fprintf(stderr, "fennic: %s, %s or %s: no usable figures\n",
                     rooted("/tmp/sysstat/mpstat").c_str(), rooted("/proc/meminfo").c_str(),
                     rooted("/proc/uptime").c_str());
        return 1;
    }
    char ver[64], vendor[16];
    fennic_get_sw_ver(ver, sizeof ver);
    fennic_get_oem_vendor(vendor, sizeof vendor);
    std::printf("CPU_USAGE=%u\nMEM_TOTAL_KB=%u\nMEM_FREE_KB=%u\nMEM_USAGE=%u\nUPTIME=%u\n",
                st.cpu_usage, st.mem_total, st.mem_free, st.mem_usage, st.uptime);
    std::printf("SW_VERSION=%s\nVENDOR=%s\n", ver, vendor);
    return 0;
}

int cmdIface(const char *name) {
    fennic_interface_stat st = {};
    std::string path = rooted("/proc/net/dev");
    fennic_get_interface_stat(name, &st);
    // The structure starts zeroed, so a timestamp still at 0 shows that the first call recorded no
    // sample. The access check then separates an unreadable file from an unknown interface name.
    if (st.last.tv_sec == 0) {
        if (access(path.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "fennic: %s: %s\n", path.c_str(), std::strerror(errno));
        } else {
            std::fprintf(stderr, "fennic: %s: no interface %s\n", path.c_str(), name);
        }
        return 1;
    }
    // The same structure goes into both calls, with the first sample still in it, so the rates can
    // cover the second in between. The counters printed are those of the later sample.
    sleep(1);
    fennic_get_interface_stat(name, &st);
    std::printf("RX_BYTES=%u\nRX_PACKETS=%u\nRX_ERRORS=%u\nRX_DROPPED=%u\n", st.rx_bytes,
                st.rx_packets, st.rx_errors, st.rx_dropped);
    std::printf("TX_BYTES=%u\nTX_PACKETS=%u\nTX_ERRORS=%u\nTX_DROPPED=%u\n", st.tx_bytes,
                st.tx_packets, st.tx_errors, st.tx_dropped);
    std::printf("RX_RATE=%u\nTX_RATE=%u\n", st.rx_rate, st.tx_rate);
    return 0;
}

int cmdUci(int argc, char **argv) {
    // argc and argv are already shifted past "uci", so argv[0] is the word get or set.
    if (argc == 2 && std::strcmp(argv[0], "get") == 0) {
        char *v = uci_get_config_option(argv[1]);
        if (!v) {
            std::fprintf(stderr, "fennic: %s: no such option\n", argv[1]);
            return 1;
        }
        std::printf("%s\n", v);
        // The returned string belongs to the caller and has to be freed here.
        std::free(v);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[0], "set") == 0) {
        int rc = uci_set_config_option(argv[1], argv[2]);
        if (rc != 0) {
            // Code 3 is set apart because the cause then lies in saving the package, not in the
            // path or value that was typed.
            std::fprintf(stderr, "fennic: %s: %s\n", argv[1],
                         rc == 3 ? "the package could not be saved"
                                 : "no such section, or an invalid name or path");
            return 1;
        }
        return 0;
    }
    return usage("uci: expected 'get PATH' or 'set PATH VALUE'");
}

int cmdPlan(const char *file) {
    FILE *f = std::fopen(file, "r");
    if (!f) {
        std::fprintf(stderr, "fennic: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    std::string body;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        body.append(chunk, n);
    }
    // The error flag and errno are both taken before fclose, which ends the use of the stream and
    // may overwrite errno.
    bool bad = std::ferror(f);
    int err = errno;
    std::fclose(f);
    if (bad) {
        std::fprintf(stderr, "fennic: %s: %s\n", file, std::strerror(err));
        return 1;
    }
    int rc = dev_set_packet_forwarder_conf_json(body.c_str());
    // -1 blames the plan file; any other nonzero code concerns the UCI package and is reported as
    // such below.
    if (rc == -1) {
        std::fprintf(stderr,
                     "fennic: %s: not a channel plan (JSON with a known \"region\" and a "
                     "\"channels\" array)\n",
                     file);
        return 1;
    }
    if (rc != 0) {
        std::fprintf(stderr, "fennic: lora_pkt_fwd: concentrator section not written (%s)\n",
                     rc == 5 ? "no such sx1301_N section"
                             : "the package cannot be loaded or saved");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return usage("missing command");
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Handles its own argument errors so that the message can name the one option; most other
    // commands with a wrong argument count fall through to the general message at the end.
    if (cmd == "factory") {
        if (argc == 2) {
            return cmdFactory(false);
        }
        if (argc == 3 && std::strcmp(argv[2], "--show-secrets") == 0) {
            return cmdFactory(true);
        }
        return usage("factory: the only option is --show-secrets");
    }
    if (cmd == "features" && argc == 2) {
        return cmdFeatures();
    }
    if (cmd == "system" && argc == 2) {
        return cmdSystem();
    }
    if (cmd == "iface" && argc == 3) {
        return cmdIface(argv[2]);
    }
    if (cmd == "uci" && argc >= 3) {
        // Passes on what follows "uci": for "fennic uci get a.b.c" argc is 4, so cmdUci sees 2
        // arguments starting at "get".
        return cmdUci(argc - 2, argv + 2);
    }
    if (cmd == "plan" && argc == 3) {
        return cmdPlan(argv[2]);
    }
    return usage(("unknown command or wrong arguments: " + cmd).c_str());
}
