// libfennic.so.1 as its users see it: the exported names, the two uci_get_config_option
// definitions on one path table, and the fennic tool.
#include "config/config.h"
#include "platform/uci/uci.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the built library and the command-line tool from outside, through symbol listings, dlopen
// and child processes. The export test reads the output of nm and objdump through run, which gives
// an empty string when the pipe cannot be opened. The path test loads the library beside the code
// linked in here and points both at one directory. The tool test starts a new process for each
// command, so state passes between its steps only through files in two temporary directories, and
// the order of the steps matters.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) {
        out.append(chunk, n);
    }
    pclose(p);
    return out;
}

TEST(Abi, ExportsAreExactlyTheVersionScript) {
    std::set<std::string> pinned;
    std::istringstream map(qwtest::readFile(FENNIC_MAP));
    std::string line;
    bool global = false;
    // Takes one name from each line with a semicolon between "global:" and "local:", so "    key;"
    // gives "key". A name on the same line as "global:" would not be picked up.
    while (std::getline(map, line)) {
        if (line.find("global:") != std::string::npos) {
            global = true;
        } else if (line.find("local:") != std::string::npos) {
            global = false;
        } else if (global && line.find(';') != std::string::npos) {
            std::string name = line.substr(0, line.find(';'));
            name.erase(0, name.find_first_not_of(" \t"));
            pinned.insert(name);
        }
    }
    // Stops here if the script was misread, since two empty sets would otherwise compare equal
    // below.
    ASSERT_GT(pinned.size(), 40u);
    std::set<std::string> exported;
    std::istringstream nm(run(std::string("nm -D --defined-only ") + FENNIC_LIB));
    while (std::getline(nm, line)) {
        // The name is the last column of nm's line, and a version suffix starts at '@':
        // "key@@LIBFENNIC_1" becomes "key".
        std::string name = line.substr(line.rfind(' ') + 1);
        name = name.substr(0, name.find('@'));
        // The version node itself is listed as a symbol but is not an entry of the script.
        if (name != "LIBFENNIC_1") {
            exported.insert(name);
        }
    }
    // Set equality fails both ways: on a symbol that leaks out and on a listed one that is gone.
    EXPECT_EQ(exported, pinned);
    EXPECT_EQ(exported.count("key"), 1u);
    EXPECT_EQ(exported.count("qwUciLoad"), 0u);
    // cJSON is the system's library, linked and not re-exported.
    std::string deps = run(std::string("objdump -p ") + FENNIC_LIB);
    EXPECT_NE(deps.find("NEEDED               libcjson.so"), std::string::npos);
    EXPECT_NE(deps.find("SONAME               libfennic.so.1"), std::string::npos);
}

// The daemon's uci_get_config_option (linked in here) and the library's (through dlsym on the
// library's own handle) answer every path of the table the same.
TEST(Abi, BothUciGetConfigOptionsAgreeOnOnePathTable) {
    qwtest::TempDir conf;
    // Each type has one named and one unnamed section, so index 0 and index -1 of gateway_conf
    // select different values, while sx1301[2] and sx1301[-3] lie just outside the two sections.
    ASSERT_TRUE(qwtest::writeFile(conf.file("lora_pkt_fwd"),
                                  "config gateway_conf 'gateway_conf'\n"
                                  "\toption gateway_ID '00800000A0001234'\n"
                                  "\tlist servers 'a'\n"
                                  "config sx1301 'sx1301_0'\n"
                                  "\toption radio_0_freq '867500000'\n"
                                  "config sx1301\n"
                                  "\toption radio_0_freq '1'\n"
                                  "config gateway_conf\n"
                                  "\toption gateway_ID 'LAST'\n"));
    // A good option comes before the malformed line, so broken.b.c shows whether both sides treat
    // a partly readable file alike.
    ASSERT_TRUE(qwtest::writeFile(conf.file("broken"), "config a 'b'\n\toption c 'd'\nbad line\n"));
    // Both sides must read the same directory: the setter is called on the code linked in here,
    // and the variable goes into the environment that the loaded library shares.
    qwUciConfDirSet(conf.path().c_str());
    setenv("QW_UCI_CONFDIR", conf.path().c_str(), 1);
    // RTLD_NOW makes an unresolved symbol fail at this call, and RTLD_LOCAL keeps the library's
    // names out of global lookup.
    void *lib = dlopen(FENNIC_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto libGet = reinterpret_cast<char *(*)(const char *)>(dlsym(lib, "uci_get_config_option"));
    ASSERT_NE(libGet, nullptr);
    // Equal addresses would mean the loop below compares one function with itself and proves
    // nothing.
    ASSERT_NE(reinterpret_cast<void *>(libGet), reinterpret_cast<void *>(&uci_get_config_option));
    const char *paths[] = {
        "lora_pkt_fwd.gateway_conf.gateway_ID",
        "lora_pkt_fwd.@gateway_conf[-1].gateway_ID",
        "lora_pkt_fwd.@gateway_conf[0].gateway_ID",
        "lora_pkt_fwd.@gateway_conf.gateway_ID",
        "lora_pkt_fwd.@sx1301[1].radio_0_freq",
        "lora_pkt_fwd.@sx1301[-2].radio_0_freq",
        "lora_pkt_fwd.@sx1301[2].radio_0_freq",
        "lora_pkt_fwd.@sx1301[-3].radio_0_freq",
        "lora_pkt_fwd.sx1301_0.radio_0_freq",
        "lora_pkt_fwd.gateway_conf.servers",
        "lora_pkt_fwd.gateway_conf.missing",
        "lora_pkt_fwd.nosuch.gateway_ID",
        "lora_pkt_fwd.@sx1301[x].radio_0_freq",
        "lora_pkt_fwd.@sx1301[1.radio_0_freq",
        "lora_pkt_fwd.@[0].radio_0_freq",
        "lora_pkt_fwd.@sx1301[].radio_0_freq",
        "lora_pkt_fwd.gateway_conf",
        "lora_pkt_fwd.gateway_conf.gateway_ID.x",
        "lora_pkt_fwd..gateway_ID",
        ".gateway_conf.gateway_ID",
        "lora_pkt_fwd.gateway_conf.",
        "nosuch.gateway_conf.gateway_ID",
        "bad/pkg.a.b",
        "broken.b.c",
        "",
        "..",
    };
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        char *a = uci_get_config_option(path);
        char *b = libGet(path);
        // A null result is mapped to "(none)", which avoids building a string from null and keeps
        // a missing option distinct from an empty one.
        EXPECT_EQ(a ? std::string(a) : "(none)", b ? std::string(b) : "(none)");
        std::free(a);
        std::free(b);
    }
    // libGet points into the library, so it must not be called after this.
    dlclose(lib);
    qwUciConfDirSet(nullptr);
    unsetenv("QW_UCI_CONFDIR");
}

// rc is the exit status, or -1 when the child did not exit normally, for example when a signal
// ended it.
struct Result {
    int rc;
    std::string out, err;
};

// Runs the tool without a shell, so an argument such as "a b" arrives as one piece. Output goes to
// files instead of pipes, so the child cannot block on a full pipe while the parent waits for it.
Result tool(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    qwtest::TempDir dir;
    pid_t kid = fork();
    if (kid == 0) {
        int o = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        for (const auto &v : env) {
            // putenv keeps the pointer instead of copying, which works because env outlives the
            // execv; only the child's environment changes.
            putenv(const_cast<char *>(v.c_str()));
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(FENNIC_TOOL));
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(FENNIC_TOOL, argv.data());
        // Reached only if execv fails. _exit skips destructors and exit handlers, so the child
        // does not run the clean-up of the test process it was forked from.
        _exit(127);
    }
    int status = 0;
    waitpid(kid, &status, 0);
    // The files are read while dir still exists, as it is destroyed only after the result is
    // built.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qwtest::readFile(dir.file("out")),
            qwtest::readFile(dir.file("err"))};
}

// Exit code 2 stands for wrong usage and 1 for a command that was understood but failed. root and
// conf are shared by all steps, and root starts empty, so each missing-file message is checked
// before that file is created.
TEST(Tool, CommandsExitCodesAndMessages) {
    qwtest::TempDir root, conf;
    std::vector<std::string> env = {"FENNIC_ROOT=" + root.path(), "QW_UCI_CONFDIR=" + conf.path()};

    Result r = tool({"--help"}, env);
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos);
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {"factory", "--all"}, {"uci", "put", "a", "b"}}) {
        EXPECT_EQ(tool(args, env).rc, 2);
    }

    r = tool({"factory"}, env);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("fennic: " + root.path() +
                         "/dev/plinth: No such file or directory (is plinth loaded?)\n"),
              std::string::npos)
        << r.err;

    ASSERT_TRUE(qwtest::writeFile(conf.file("lora_pkt_fwd"), "config sx1301 'sx1301_0'\n"));
    EXPECT_EQ(tool({"uci", "set", "lora_pkt_fwd.sx1301_0.note", "a b"}, env).rc, 0);
    r = tool({"uci", "get", "lora_pkt_fwd.sx1301_0.note"}, env);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "a b\n");
    r = tool({"uci", "get", "lora_pkt_fwd.sx1301_0.none"}, env);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "fennic: lora_pkt_fwd.sx1301_0.none: no such option\n");
    EXPECT_EQ(tool({"uci", "set", "lora_pkt_fwd.nosuch.x", "1"}, env).rc, 1);

    ASSERT_TRUE(qwtest::writeFile(conf.file("plan.json"),
                                  "{\"region\":\"EU868\",\"channels\":[{\"frequency\":868100000,"
                                  "\"modulation\":\"LORA\",\"loRaModulationConfig\":{"
                                  "\"bandwidth\":125,\"spreadingFactors\":[7,8]}}]}"));
    r = tool({"plan", conf.file("plan.json")}, env);
    EXPECT_EQ(r.rc, 0) << r.err;
    // With a single channel, radio 0 ends up on that channel's own frequency. Reading it back in a
    // new process shows that the plan reached the configuration file.
    EXPECT_EQ(tool({"uci", "get", "lora_pkt_fwd.sx1301_0.radio_0_freq"}, env).out, "868100000\n");
    r = tool({"plan", conf.file("missing.json")}, env);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "fennic: " + conf.file("missing.json") + ": No such file or directory\n");
    // This is well-formed JSON, so the refusal has to come from its content.
    ASSERT_TRUE(qwtest::writeFile(conf.file("bad.json"), "{\"region\":\"EU999\"}"));
    EXPECT_EQ(tool({"plan", conf.file("bad.json")}, env).rc, 1);

    r = tool({"system"}, env);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "fennic: " + root.path() + "/tmp/sysstat/mpstat: No such file or directory\n");
    // mkdir creates one level per call, so /tmp must exist before /tmp/sysstat.
    mkdir((root.path() + "/proc").c_str(), 0755);
    mkdir((root.path() + "/tmp").c_str(), 0755);
    mkdir((root.path() + "/tmp/sysstat").c_str(), 0755);
    // These inputs give the figures expected below: 100 - 75.5 = 24.5 is shown as 24, (100 - 40)
    // of 100 is 60 percent, and an uptime of 99.9 is cut to 99.
    ASSERT_TRUE(
        qwtest::writeFile(root.path() + "/tmp/sysstat/mpstat", "t all 1 1 1 1 1 1 1 1 1 75.5\n"));
    ASSERT_TRUE(qwtest::writeFile(root.path() + "/proc/meminfo", "MemTotal: 100\nMemFree: 40\n"));
    ASSERT_TRUE(qwtest::writeFile(root.path() + "/proc/uptime", "99.9 1\n"));
    r = tool({"system"}, env);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(
        r.out.find("CPU_USAGE=24\nMEM_TOTAL_KB=100\nMEM_FREE_KB=40\nMEM_USAGE=60\nUPTIME=99\n"),
        std::string::npos)
        << r.out;
    mkdir((root.path() + "/proc/net").c_str(), 0755);
    // Two header lines come before the only interface, eth0, so asking for wlan0 tests a readable
    // table without a match, not a missing file.
    ASSERT_TRUE(qwtest::writeFile(root.path() + "/proc/net/dev",
                                  "h\nh\n eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"));
    r = tool({"iface", "wlan0"}, env);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "fennic: " + root.path() + "/proc/net/dev: no interface wlan0\n");
}

} // namespace
