// The concentrator-spi tool, linked with the libftdi1 double: exit status, messages, output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ToolRun {
    int status;
    std::string out; // standard output and error
};

// Runs the tool through a shell, so env and args are split into words there. Each call is a new
// process, so no register or setting carries over from an earlier one.
ToolRun run(const std::string &env, const std::string &args) {
    std::string cmd = "env " + env + " " + QW_SPI_TOOL + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ToolRun r{-1, ""};
    if (!p)
        return r;
    char buf[512];
    size_t n;
    // Read to end of file before pclose, so the tool can finish writing whatever the length of its
    // output.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // -1 stands for a failed popen or an abnormal end, and no case expects it.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

TEST(ConcentratorSpiTool, ExitStatusAndMessages) {
    struct Case {
        const char *env;
        const char *args;
        int status;
        const char *text;
    };
    // The refused numbers sit just past the limits: address 128 for 7 bits, value 256 for a byte,
    // count 0. In "00 67 00" only the middle register, 1, was preset.
    const Case cases[] = {
        {"", "--help", 0, "SYNOPSIS"},
        {"", "", 2, "no command"},
        {"", "frobnicate", 2, "unknown command"},
        {"", "--speed 3 probe", 2, "unknown option --speed"},
        {"", "--index", 2, "missing value"},
        {"", "read 128", 2, "read ADDR [COUNT]"},
        {"", "read 1 0", 2, "read ADDR [COUNT]"},
        {"", "write 1", 2, "write ADDR BYTE"},
        {"", "write 1 256", 2, "write ADDR BYTE"},
        {"", "--mux x probe", 2, "bad --mux"},
        {"FTDI_DOUBLE_OPEN=notfound", "--index 3 probe", 1, "FTDI bridge 3 not found"},
        {"FTDI_DOUBLE_OPEN=denied", "probe", 1, "permission denied"},
        {"FTDI_DOUBLE_OPEN=register1", "probe", 0, "register 1: 0x67"},
        {"FTDI_DOUBLE_OPEN=register1", "read 0x00 3", 0, "00 67 00"},
        {"", "--index 1 --mux 5 write 1 2", 0, ""},
        {"", "write 0x21 0x5a", 0, ""},
        {"", "write 0x21 1 2 3", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.args);
        ToolRun r = run(c.env, c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
}
