// System figures, interface counters and rates, software version, factory records and the
// feature codes, all from files below a private FENNIC_ROOT or a stand-in plinth reader.
#include "kernel/plinth/plinth_ioctl.h"
#include "libfennic/fennicInternal.h"
#include "tests/libfennic/fennicfixture.h"
#include "tools/fennic/fennicPrint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/time.h>

namespace {

// Fixture for the tests that use files below a private root, with one addition to the inherited
// Dirs: cleanup of the plinth reader.
class System : public fennictest::Dirs {
  protected:
    // fennicSetPlinthReader takes no handle, so an installed reader would stay in force for later
    // tests, together with its context pointer to a local variable of the finished test. The reset
    // comes first, then the inherited cleanup.
    void TearDown() override {
        fennicSetPlinthReader(nullptr, nullptr);
        Dirs::TearDown();
    }
};

// Twelve fields, the last being the idle share. The expected CPU usage is 100 minus that field:
// 100 - 87.40 = 12.60.
const char kMpstat[] = "12:00:01 all 1.00 0.00 2.00 0.50 0.00 0.10 0.00 0.00 0.00 87.40\n";
// 750 of 1000 kB are not free, which gives the expected usage of 75 %. Buffers are not counted as
// free memory.
const char kMeminfo[] = "MemTotal:        1000 kB\nMemFree:          250 kB\nBuffers: 1 kB\n";

TEST_F(System, SystemStatFromTheThreeSources) {
    rootFile("/tmp/sysstat/mpstat", kMpstat);
    rootFile("/proc/meminfo", kMeminfo);
    rootFile("/proc/uptime", "12345.67 9999.00\n");
    fennic_system_stat st = {};
    ASSERT_EQ(fennic_get_system_stat(&st), 0);
    // 12.60 is cut to 12, not rounded up to 13. The uptime below loses its fraction in the same
    // way.
    EXPECT_EQ(st.cpu_usage, 12u);
    EXPECT_EQ(st.mem_total, 1000u);
    EXPECT_EQ(st.mem_free, 250u);
    EXPECT_EQ(st.mem_usage, 75u);
    EXPECT_EQ(st.uptime, 12345u);
}

TEST_F(System, GarbageSourcesGiveOneAndNoInventedFigures) {
    // A row spoils one source and keeps the other two valid, so the failure can be pinned on the
    // source in its name. The rows with a bad idle value still have twelve fields, so it is the
    // value that is refused and not the length of the line.
    const struct {
        const char *name, *mpstat, *meminfo, *uptime;
    } cases[] = {
        {"empty mpstat", "", kMeminfo, "1.0 1.0\n"},
        {"short mpstat", "12:00:01 all 1.0\n", kMeminfo, "1.0 1.0\n"},
        {"idle not a number", "a b c d e f g h i j k zz\n", kMeminfo, "1 1\n"},
        {"idle above 100", "a b 1 1 1 1 1 1 1 1 1 250.0\n", kMeminfo, "1 1\n"},
        {"idle nan", "a b 1 1 1 1 1 1 1 1 1 nan\n", kMeminfo, "1 1\n"},
        {"no MemFree", kMpstat, "MemTotal: 1000 kB\n", "1 1\n"},
        {"zero total", kMpstat, "MemTotal: 0 kB\nMemFree: 0 kB\n", "1 1\n"},
        {"free above total", kMpstat, "MemTotal: 10 kB\nMemFree: 20 kB\n", "1 1\n"},
        {"total not a number", kMpstat, "MemTotal: lots\nMemFree: 20 kB\n", "1 1\n"},
        {"binary meminfo", kMpstat, "\xff\x01:\x02\n", "1 1\n"},
        {"uptime text", kMpstat, kMeminfo, "soon\n"},
        {"empty uptime", kMpstat, kMeminfo, ""},
    };
    // All three files are rewritten on each pass, so a spoiled file from one row cannot cause the
    // failure of the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rootFile("/tmp/sysstat/mpstat", c.mpstat);
        rootFile("/proc/meminfo", c.meminfo);
        rootFile("/proc/uptime", c.uptime);
        fennic_system_stat st;
        std::memset(&st, 0xA5, sizeof st);
        EXPECT_EQ(fennic_get_system_stat(&st), 1);
    }
    // A missing file is 1 as well.
    unlink((root.path() + "/proc/uptime").c_str());
    rootFile("/tmp/sysstat/mpstat", kMpstat);
    rootFile("/proc/meminfo", kMeminfo);
    // With the uptime file gone, the other two sources are still read. The call reports failure,
    // yet the memory figures are stored, so a result of 1 does not mean that the record is empty.
    fennic_system_stat st = {};
    EXPECT_EQ(fennic_get_system_stat(&st), 1);
    EXPECT_EQ(st.mem_usage, 75u); // the figures read before stay
}

// Builds the text of /proc/net/dev: two heading lines, then one line per interface with eight
// receive and eight transmit columns. The loopback line comes first with other numbers, so a
// reader that takes the wrong line is noticed. The packet, error and drop columns are all
// different, so swapped columns are noticed too.
std::string netdev(unsigned rx, unsigned tx) {
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
           "errs drop fifo colls carrier compressed\n"
           "    lo:  999 9 0 0 0 0 0 0  999 9 0 0 0 0 0 0\n"
           "  eth0: " +
           std::to_string(rx) + " 10 1 2 0 0 0 0 " + std::to_string(tx) + " 20 3 4 0 0 0 0\n";
}

// The record is input as well as output: its byte counters and time stamp are the previous sample,
// from which the rates are worked out before the new values replace them.
TEST_F(System, InterfaceCountersAndRatesFromAPresetPriorSample) {
    rootFile("/proc/net/dev", netdev(50000, 7000));
    fennic_interface_stat st = {};
    // A marker in the reserved bytes, checked at the end of the first part to show that the call
    // leaves them alone.
    std::memset(st.reserved, 0x5A, sizeof st.reserved);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Places the previous sample 10 seconds back with 40000 and 2000 bytes, so the file's 50000
    // and 7000 give 1000 and 500 bytes per second.
    st.last.tv_sec = now.tv_sec - 10;
    st.rx_bytes = 40000;
    st.tx_bytes = 2000;
    // The result is 1 here although the read succeeds, and it is also 1 for the unusable input in
    // the next test. What tells the two apart is whether the time stamp and counters change.
    EXPECT_EQ(fennic_get_interface_stat("eth0", &st), 1);
    EXPECT_EQ(st.rx_bytes, 50000u);
    EXPECT_EQ(st.rx_packets, 10u);
    EXPECT_EQ(st.rx_errors, 1u);
    EXPECT_EQ(st.rx_dropped, 2u);
    EXPECT_EQ(st.tx_bytes, 7000u);
    EXPECT_EQ(st.tx_dropped, 4u);
    // 10000 and 5000 bytes over 10 s (11 s when the second turned meanwhile).
    EXPECT_TRUE(st.rx_rate == 1000u || st.rx_rate == 909u) << st.rx_rate;
    EXPECT_TRUE(st.tx_rate == 500u || st.tx_rate == 454u) << st.tx_rate;
    EXPECT_GE(st.last.tv_sec, now.tv_sec);
    EXPECT_EQ(st.reserved[15], 0x5A);

    // A counter that went down has wrapped: one less than the modular difference.
    rootFile("/proc/net/dev", netdev(99, 7000));
    // The first call set the time stamp to its own time, so one second back gives an interval of 1
    // s, or 2 s if the clock ticks in between.
    st.last.tv_sec -= 1;
    st.rx_bytes = 0xFFFFFF00u;
    fennic_get_interface_stat("eth0", &st);
    // From 0xFFFFFF00 to 99 the modular difference is 256 + 99 = 355, and the expected value is
    // one less, 354. Over two seconds that becomes 177.
    EXPECT_TRUE(st.rx_rate == 0xFF + 99u || st.rx_rate == (0xFF + 99u) / 2) << st.rx_rate;

    // Same second: rate 0, never a division by zero.
    st.last.tv_sec += 100;
    // The previous sample now lies about 100 s in the future, so the elapsed time is negative, as
    // after a clock that was set back. That has to give rate 0 as well.
    fennic_get_interface_stat("eth0", &st);
    EXPECT_EQ(st.rx_rate, 0u);
}

TEST_F(System, GarbageNetDevLeavesTheRecordAlone) {
    // The texts are an empty file, a lone heading, an interface with too few counters, one without
    // the colon, and lines with no usable name.
    for (const char *text :
         {"", "one line\n", "a\nb\neth0: 1 2 3\n", "a\nb\neth0 1 2 3 4 5 6\n", "a\nb\n\n\n:::\n"}) {
        SCOPED_TRACE(text);
        rootFile("/proc/net/dev", text);
        fennic_interface_stat st = {};
        EXPECT_EQ(fennic_get_interface_stat("eth0", &st), 1);
        // A time stamp still at zero shows that no sample was recorded. A half-stored sample would
        // spoil the rate of the next call.
        EXPECT_EQ(st.last.tv_sec, 0);
        EXPECT_EQ(st.rx_bytes, 0u);
    }
    fennic_interface_stat st = {};
    // The file is well formed here but has no line for the interface asked for, which must also
    // leave the record unchanged.
    rootFile("/proc/net/dev", netdev(1, 1));
    EXPECT_EQ(fennic_get_interface_stat("wlan0", &st), 1);
    EXPECT_EQ(st.last.tv_sec, 0);
    // 64-bit kernel counters keep their low 32 bits.
    rootFile("/proc/net/dev", "h\nh\n eth0: 4294967396 1 2 3 0 0 0 0 5 6 7 8 0 0 0 0\n");
    EXPECT_EQ(fennic_get_interface_stat("eth0", &st), 1);
    // 4294967396 is 2^32 + 100, so 100 remains.
    EXPECT_EQ(st.rx_bytes, 100u);
    EXPECT_EQ(st.tx_bytes, 5u);
}

// A factory record with known contents. The copies leave out the terminating NUL, and the zero
// fill ends the short texts. The MAC address is raw bytes, while the module numbers are text
// digits. LORA_BAND stays empty for the tests to fill.
fennic_einfo einfo() {
    fennic_einfo e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.dev_oemname, "OEM-1", 5);
    std::memcpy(e.dev_serial_number, "SN0001", 6);
    std::memcpy(e.gateway_eui, "00800000A0001234", 16);
    std::memcpy(e.mac_address, "\x00\x11\x22\x33\x44\x55", 6);
    std::memcpy(e.lora_module, "2", 1);
    std::memcpy(e.lte_module, "0", 1);
    return e;
}

TEST(SystemInfo, FieldsAreReadWithinTheirSize) {
    const struct {
        const char *name;
        std::string band;
        int want;
    } bands[] = {
        {"IN865", "IN865", 868},
        {"EU868", "EU868", 868},
        {"AS923", "AS923", 915},
        {"US915", "US915", 915},
        {"KR920", "KR920", 915},
        {"EU433", "EU433", 433},
        {"CN470", "CN470", 470},
        {"unknown", "XX", -7},
        // A LORA_BAND that fills its field is not terminated; "868" follows in GATEWAY_EUI.
        {"full field", "ABCDEFGHIJKLMNOP", -7},
    };
    for (const auto &b : bands) {
        SCOPED_TRACE(b.name);
        fennic_einfo e = einfo();
        std::memcpy(e.lora_band, b.band.data(), b.band.size());
        // With all 16 bytes of the band used, a reader that runs on would find "868" in the next
        // field and might report a band. The expected -7 shows that it stops at the field's end.
        if (b.band.size() == sizeof e.lora_band) {
            std::memcpy(e.gateway_eui, "868", 3);
        }
        fennic_system_info info;
        std::memset(&info, 0, sizeof info);
        // A preset that is no real band: an unknown name must leave it as it was.
        info.band = -7;
        fennicSystemInfoFromEinfo(reinterpret_cast<const uint8_t *>(&e), &info);
        EXPECT_EQ(info.band, b.want);
    }
    // Full text fields end in NUL inside the output, and numbers are read within their field.
    fennic_einfo e = einfo();
    // From here the fields are filled to the last byte, so the record itself has no NUL to stop a
    // careless copy.
    std::memset(e.dev_oemname, 'O', sizeof e.dev_oemname);
    std::memset(e.dev_serial_number, 'S', sizeof e.dev_serial_number);
    std::memset(e.gateway_eui, 'E', sizeof e.gateway_eui);
    std::memset(e.lte_module, '0', sizeof e.lte_module);
    std::memcpy(e.lora_module, "12345678", 8); // runs into LORA_BAND "9..."
    std::memcpy(e.lora_band, "9", 1);
    fennic_system_info info;
    // A non-zero fill means that the terminators found below were written by the function and were
    // not there before.
    std::memset(&info, 0xA5, sizeof info);
    fennicSystemInfoFromEinfo(reinterpret_cast<const uint8_t *>(&e), &info);
    EXPECT_EQ(std::string(info.oem_name), std::string(16, 'O'));
    EXPECT_EQ(std::string(info.serial_number), std::string(32, 'S'));
    EXPECT_EQ(std::string(info.gateway_eui), std::string(63, 'E'));
    // Reading on into LORA_BAND would give 123456789.
    EXPECT_EQ(info.lora_module, 12345678);
    EXPECT_EQ(info.lte, 0);
    // Compared as bytes because the address starts with 0x00, where a string comparison would stop
    // at once.
    EXPECT_EQ(0, std::memcmp(info.mac, "\x00\x11\x22\x33\x44\x55", 6));
}

// Stand-in for the driver: answers the two commands from records of the test.
struct FakePlinth {
    // Neither record has an initialiser, so a test must fill both before it installs the reader.
    fennic_einfo einfo;
    fennic_feature feature;
    int calls = 0;
};

// Follows the ioctl convention: 0 with the buffer filled, or -1 with errno set. ctx must point to
// a FakePlinth, and buf must have room for the whole record asked for.
int fakeReader(unsigned long cmd, void *buf, void *ctx) {
    auto *f = static_cast<FakePlinth *>(ctx);
    f->calls++;
    if (cmd == PLINTH_IOC_READ_EINFO) {
        std::memcpy(buf, &f->einfo, sizeof f->einfo);
        return 0;
    }
    if (cmd == PLINTH_IOC_READ_FEATURE) {
        std::memcpy(buf, &f->feature, sizeof f->feature);
        return 0;
    }
    // ENOTTY is the error a real ioctl gives for a command the device does not know.
    errno = ENOTTY;
    return -1;
}

TEST_F(System, FeatureCodesAndRadioParameters) {
    FakePlinth fake;
    fake.einfo = einfo();
    std::memset(&fake.feature, 0, sizeof fake.feature);
    std::memcpy(fake.feature.model, "HXR-TQ-37", 9);
    std::memcpy(fake.feature.feature_word, "\x01\x02\x03\x04", 4);
    fake.feature.eth_ports = 1;
    fake.feature.code2 = 2;
    fake.feature.code6 = 6;
    fake.feature.code7 = 7;
    // The tens digit tells the column and the units digit the radio, so a value names its origin:
    // 33 can only be column 1 of radio 3. The 0xFF in column 4 would show up if that column were
    // read by mistake.
    for (int r = 0; r < 4; r++) {
        fake.feature.radio[r][0] = static_cast<uint8_t>(20 + r);
        fake.feature.radio[r][1] = static_cast<uint8_t>(30 + r);
        fake.feature.radio[r][2] = static_cast<uint8_t>(40 + r);
        fake.feature.radio[r][4] = 0xFF;
    }
    // The library keeps a pointer to this local variable. The fixture's TearDown drops it before
    // another test can read through it.
    fennicSetPlinthReader(fakeReader, &fake);

    uint32_t word = 0;
    // Code 0 fills four bytes, least significant first, whereas the other codes below are given a
    // single byte.
    EXPECT_EQ(FC_GetDevInfo(0, &word), 0);
    EXPECT_EQ(word, 0x04030201u);
    // A result of 0 does not promise a value: codes 3, 4, 5 and -1 succeed and store nothing. Code
    // 8 is refused with 2.
    const struct {
        int code, rc, value; // value -1: nothing stored
    } codes[] = {{1, 0, 1},  {2, 0, 2},  {6, 0, 6},   {7, 0, 7}, {3, 0, -1},
                 {4, 0, -1}, {5, 0, -1}, {-1, 0, -1}, {8, 2, -1}};
    for (const auto &c : codes) {
        SCOPED_TRACE(c.code);
        // 0xEE is not among the expected values, so finding it afterwards proves that nothing was
        // stored.
        uint8_t out = 0xEE;
        EXPECT_EQ(FC_GetDevInfo(c.code, &out), c.rc);
        EXPECT_EQ(out, c.value < 0 ? 0xEE : c.value);
    }
    // Parameters 4, 3 and 5 select columns 0, 1 and 2. A radio outside 0 to 3 gives 12, parameter
    // 0 gives 5 and parameter 8 gives 2, all without storing anything.
    const struct {
        int radio, param, rc, value;
    } radios[] = {{0, 4, 0, 20},  {3, 3, 0, 33},   {2, 5, 0, 42}, {1, 0, 5, -1},
                  {4, 4, 12, -1}, {-1, 4, 12, -1}, {0, 8, 2, -1}};
    for (const auto &r : radios) {
        // Packs both numbers into one trace value: radio 3 with parameter 3 shows as 303.
        SCOPED_TRACE(r.radio * 100 + r.param);
        uint8_t out = 0xEE;
        EXPECT_EQ(FC_GetRadioInfo(r.radio, r.param, &out), r.rc);
        EXPECT_EQ(out, r.value < 0 ? 0xEE : r.value);
    }
    fennic_system_info info = {};
    EXPECT_EQ(fennic_get_system_info(&info), 0);
    EXPECT_STREQ(info.serial_number, "SN0001");
    EXPECT_EQ(info.lora_module, 2);

    const fennic_country_power *sg = FC_GetEIRPInfo(702);
    ASSERT_NE(sg, nullptr);
    EXPECT_STREQ(sg->country, "Singapore");
    EXPECT_STREQ(sg->alpha2, "SG");
    EXPECT_EQ(sg->max_eirp_dbm, 23u);
    // A country that is not in the table gives a null pointer, so callers have to check before
    // use.
    EXPECT_EQ(FC_GetEIRPInfo(276), nullptr);
}

TEST_F(System, WithoutTheDeviceEveryFactoryReaderFails) {
    uint8_t raw[FENNIC_EINFO_SIZE];
    testing::internal::CaptureStderr();
    // Cleared so that the ENOENT below must come from this call.
    errno = 0;
    EXPECT_EQ(DEV_ELBL_GetElableInfo(raw), 5);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(DEV_ELBL_GetElableInfo(nullptr), 2);
    uint32_t word = 0;
    // The feature functions report a failed read with their own code 13, not with the 5 of the raw
    // reader.
    EXPECT_EQ(FC_GetDevInfo(0, &word), 13);
    uint8_t b = 0;
    EXPECT_EQ(FC_GetRadioInfo(0, 4, &b), 13);
    fennic_system_info info = {};
    EXPECT_EQ(fennic_get_system_info(&info), 1);
    // A file that is no device: the ioctl fails.
    rootFile("/dev/plinth", "not a device");
    // A plain file can be opened, so this gets past the open step and fails at the ioctl, the
    // second of the two messages checked below.
    EXPECT_NE(DEV_FC_GetFCInfo(raw), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/dev/plinth: Open file failed: No such file or directory\n"),
              std::string::npos);
    EXPECT_NE(err.find("/dev/plinth: ioctl failed: "), std::string::npos);
}

TEST_F(System, SoftwareVersionAndVendorStayWithinTheCallersSize) {
    rootFile("/etc/openwrt_version", "r12345-abcdef extra words\nsecond line\n");
    char buf[32];
    // Just the first word of the first line is the version.
    fennic_get_sw_ver(buf, sizeof buf);
    EXPECT_STREQ(buf, "r12345-abcdef");
    char small[8];
    std::memset(small, 'x', sizeof small);
    // Size 5 leaves room for four characters and the NUL. The 'x' behind them must survive.
    fennic_get_sw_ver(small, 5);
    EXPECT_STREQ(small, "r123");
    EXPECT_EQ(small[5], 'x');
    unlink((root.path() + "/etc/openwrt_version").c_str());
    fennic_get_sw_ver(buf, sizeof buf);
    // A missing file empties the buffer, so the version from the earlier call does not linger.
    EXPECT_STREQ(buf, "");
    // A null buffer has to be tolerated, even with a non-zero size.
    fennic_get_sw_ver(nullptr, 10);

    char v[3];
    std::memset(v, 'x', sizeof v);
    // The caller's own buffer is returned, which allows use inside an expression. Size 2 cuts the
    // name to one character and its NUL.
    EXPECT_EQ(fennic_get_oem_vendor(v, 2), v);
    EXPECT_STREQ(v, "Z");
    EXPECT_EQ(v[2], 'x');
    char full[8];
    EXPECT_STREQ(fennic_get_oem_vendor(full, sizeof full), "ZUL");
}

TEST(ToolText, FactoryLinesMaskSecretsUnlessAsked) {
    fennic_einfo e;
    std::memset(&e, 0, sizeof e);
    std::memset(e.dev_name, 'N', sizeof e.dev_name); // full field: no NUL, no spill
    std::memcpy(e.mac_address, "\x00\x11\x22\xaa\xbb\xcc", 6);
    std::memcpy(e.lora_band, "EU868", 5);
    std::memcpy(e.product_key, "pk-123", 6);
    std::memcpy(e.dev_secret, "s3cr3t", 6);
    e.e_label_ver = 3;
    // Both modes run on the same record, so the flag alone explains any difference in the output.
    for (bool show : {false, true}) {
        char *text = nullptr;
        size_t size = 0;
        // The stream allocates the buffer. The pointer and size are valid once the stream is
        // closed, and the buffer must then be freed here.
        FILE *f = open_memstream(&text, &size);
        fennicPrintFactory(&e, show, f);
        std::fclose(f);
        std::string out(text, size);
        std::free(text);
        // The next label directly after 16 letters shows that the unterminated name did not run
        // into its neighbour.
        EXPECT_NE(out.find("DEV_NAME=" + std::string(16, 'N') + "\nDEV_OEMNAME=\n"),
                  std::string::npos);
        EXPECT_NE(out.find("MAC_ADDRESS=00:11:22:AA:BB:CC\n"), std::string::npos);
        EXPECT_NE(out.find("LORA_BAND=EU868\n"), std::string::npos);
        EXPECT_NE(out.find("E_LABEL_VER=3\n"), std::string::npos);
        // Present exactly when asked for: this catches a leak in the masked mode and a missing
        // value in the open one.
        EXPECT_EQ(out.find("pk-123") != std::string::npos, show);
        EXPECT_EQ(out.find("s3cr3t") != std::string::npos, show);
        if (!show) {
            EXPECT_NE(out.find("PRODUCT_KEY=********\nDEV_SECRET=********\n"), std::string::npos);
        }
        // The line count is the same in both modes, so masking replaces a value and does not drop
        // its line.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 22);
    }
}

} // namespace
