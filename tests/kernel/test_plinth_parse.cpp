// E-Info parser of plinth (the C file the module is built from): field layout, line scan, MAC
// forms, quotes, bounds, validation, fallback and the feature record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/plinth/plinth_parse.h"

using namespace std::string_literals;

namespace {

// Offsets and sizes of the published record, written out independently of the struct.
struct FieldSpot {
    const char *key;
    size_t offset;
    size_t size;
};
const FieldSpot kTextFields[] = {
    {"DEV_NAME=", 0, 16},
    {"DEV_OEMNAME=", 16, 16},
    {"DEV_SERIAL_NUMBER=", 32, 32},
    {"DEV_MODE=", 64, 32},
    {"MANUFACTURING_DATE=", 102, 16},
    {"VENDOR_NAME=", 118, 32},
    {"MANU_SERIAL_NUMBER=", 150, 32},
    {"CLEI_CODE=", 182, 32},
    {"BUILD_INFO=", 214, 16},
    {"MAC_ADDRESS_COUNT=", 230, 8},
    {"DEVICE_BOM=", 238, 32},
    {"BOARD_SERIAL_NUMBER=", 270, 32},
    {"CUSTOMER_CODE=", 302, 4},
    {"TEST_TRACKING_NUMBER=", 306, 8},
    {"LTE_MODULE=", 314, 8},
    {"LORA_MODULE=", 322, 8},
    {"LORA_BAND=", 330, 16},
    {"GATEWAY_EUI=", 346, 64},
    {"PRODUCT_KEY=", 410, 64},
    {"DEV_SECRET=", 474, 64},
};
constexpr size_t kMacOffset = 96;
constexpr size_t kLabelVerOffset = 538;
const char kGoodMac[] = "MAC_ADDRESS=00:11:22:AA:bb:Cc\n";

// The block as flash holds it: the text, then 0xFF up to 1024 bytes, in a buffer of exactly
// that size so that a read past its end is caught under AddressSanitizer.
struct Block {
    std::vector<char> bytes;
    explicit Block(const std::string &text, size_t size = PLINTH_BLOCK_SIZE)
        : bytes(size, static_cast<char>(0xFF)) {
        if (size > 0)
            memcpy(bytes.data(), text.data(), std::min(text.size(), size));
    }
};

struct Parsed {
    plinth_einfo e;
    int rc;
    const unsigned char *raw() const { return reinterpret_cast<const unsigned char *>(&e); }
    std::string field(size_t offset, size_t size) const {
        return std::string(reinterpret_cast<const char *>(raw()) + offset, size);
    }
    std::vector<unsigned char> mac() const {
        return std::vector<unsigned char>(raw() + kMacOffset, raw() + kMacOffset + 6);
    }
};

Parsed parse(const std::string &text, size_t size = PLINTH_BLOCK_SIZE) {
    Block b(text, size);
    Parsed p;
    memset(&p.e, 0x5A, sizeof(p.e)); // the parser zeroes the record first
    p.rc = plinth_parse(&p.e, b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
    return p;
}

std::string padded(const std::string &s, size_t size) {
    std::string r = s.substr(0, size);
    r.resize(size, '\0');
    return r;
}

} // namespace

TEST(PlinthParse, RecordSizes) {
    EXPECT_EQ(sizeof(plinth_einfo), 539u);
    EXPECT_EQ(sizeof(plinth_feature), 64u);
}

// Every text field lands at its offset, is cut at its size (an overlong value never reaches the
// next field) and a value that fills it exactly has no NUL.
TEST(PlinthParse, TextFieldsAtTheirOffsetsAndBounded) {
    for (const FieldSpot &f : kTextFields) {
        for (size_t len : {size_t{1}, f.size, f.size + 7}) {
            SCOPED_TRACE(std::string(f.key) + " length " + std::to_string(len));
            std::string value(len, 'v');
            value[0] = 'a';
            Parsed p = parse(std::string(kGoodMac) + f.key + value + "\n");
            EXPECT_EQ(p.rc, 0);
            EXPECT_EQ(p.field(f.offset, f.size), padded(value, f.size));
            // nothing else but the MAC is written
            for (size_t i = 0; i < sizeof(plinth_einfo); i++) {
                bool mine = i >= f.offset && i < f.offset + f.size;
                bool mac = i >= kMacOffset && i < kMacOffset + 6;
                if (!mine && !mac) {
                    ASSERT_EQ(p.raw()[i], 0) << "byte " << i;
                }
            }
        }
    }
}

TEST(PlinthParse, MacForms) {
    struct Case {
        std::string line;
        std::vector<unsigned char> mac;
        int rc;
    };
    const Case cases[] = {
        {"MAC_ADDRESS=00:11:22:aa:BB:cC\n", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}, 0},
        {"MAC_ADDRESS=00-11-22-33-44-55\n", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {"MAC_ADDRESS=001122334455\n", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {"MAC_ADDRESS=\"02:11:22:33:44:55\"\n", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        // more digits than six bytes: the rest is ignored
        {"MAC_ADDRESS=00112233445566778899\n", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        // digits pair up regardless of separators: a lone digit shifts the rest (here into
        // a multicast address, refused)
        {"MAC_ADDRESS=0:11:22:33:44:55\n", {0x01, 0x12, 0x23, 0x34, 0x45, 0x00}, -1},
        {"MAC_ADDRESS=0a1122\n", {0x0A, 0x11, 0x22, 0, 0, 0}, 0},
        // multicast bit and all zero are refused
        {"MAC_ADDRESS=01:11:22:33:44:55\n", {0x01, 0x11, 0x22, 0x33, 0x44, 0x55}, -1},
        {"MAC_ADDRESS=FF:FF:FF:FF:FF:FF\n", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {"MAC_ADDRESS=00:00:00:00:00:00\n", {0, 0, 0, 0, 0, 0}, -1},
        {"MAC_ADDRESS=\n", {0, 0, 0, 0, 0, 0}, -1},
        {"MAC_ADDRESS=\"\"\n", {0, 0, 0, 0, 0, 0}, -1},
        // the count key is another key and does not touch the MAC
        {"MAC_ADDRESS_COUNT=02:11:22:33:44:55\n", {0, 0, 0, 0, 0, 0}, -1},
        // keys match in exact case at the start of the line only
        {"mac_address=02:11:22:33:44:55\n", {0, 0, 0, 0, 0, 0}, -1},
        {" MAC_ADDRESS=02:11:22:33:44:55\n", {0, 0, 0, 0, 0, 0}, -1},
        // a NUL ends the value like the end of a string
        {"MAC_ADDRESS=02:11:22\0:33:44:55\n"s, {0x02, 0x11, 0x22, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(c.line);
        EXPECT_EQ(p.mac(), c.mac);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.field(102, 16), std::string(16, '\0')); // the field after the MAC
    }
}

TEST(PlinthParse, QuotesAndLineRules) {
    struct Case {
        std::string text;
        std::string name; // DEV_NAME field, 16 bytes, NULs dropped at the end
    };
    const Case cases[] = {
        {"DEV_NAME=\"HXR-TQ-37\"\n", "HXR-TQ-37"},
        {"DEV_NAME=\"\"\"abc\"\"\n", "abc"},
        {"DEV_NAME=\"\n", ""},
        {"DEV_NAME=\"\"\"\"\n", ""},
        {"DEV_NAME=a\"b\n", "a\"b"},
        {"DEV_NAME=\n", ""},
        // the later line wins, a shorter value leaves nothing of the longer one
        {"DEV_NAME=first-longer\nDEV_NAME=two\n", "two"},
        // a NUL ends the value; lines after a NUL are still read
        {"DEV_NAME=ab\0cd\n"s, "ab"},
        {"\0DEV_NAME=ab\nDEV_NAME=cd\n"s, "cd"},
        {"x\0y\nDEV_NAME=after\n"s, "after"},
        // a last line without newline is not a line
        {"DEV_NAME=one\nDEV_NAME=two", "one"},
        // 0xFF bytes are ordinary
        {"DEV_NAME=\xFF\xFFz\n", "\xFF\xFFz"},
        // carriage returns stay part of the value
        {"DEV_NAME=abc\r\n", "abc\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(std::string(kGoodMac) + c.text);
        EXPECT_EQ(p.field(0, 16), padded(c.name, 16));
    }
}

TEST(PlinthParse, LabelVersionIsDecimalModulo256) {
    struct Case {
        const char *line;
        unsigned char ver;
    };
    const Case cases[] = {
        {"E_LABEL_VER=7\n", 7},      {"E_LABEL_VER=255\n", 255},
        {"E_LABEL_VER=300\n", 44},   {"E_LABEL_VER=\"12\"\n", 12},
        {"E_LABEL_VER=12abc\n", 12}, {"E_LABEL_VER=abc\n", 0},
        {"E_LABEL_VER=\n", 0},       {"E_LABEL_VER=99999999999999999999999\n", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(std::string(kGoodMac) + c.line);
        // 10^23 - 1 is 255 modulo 256
        EXPECT_EQ(p.raw()[kLabelVerOffset], c.ver);
    }
}

// Blocks that must not be read past their end and give an invalid (all-zero) result.
TEST(PlinthParse, BlocksWithoutUsableLines) {
    struct Case {
        const char *name;
        std::string text;
        size_t size;
    };
    std::string noNewline(PLINTH_BLOCK_SIZE, 'A');
    memcpy(noNewline.data(), kGoodMac, strlen(kGoodMac) - 1); // the MAC line lacks its '\n'
    std::string nuls(PLINTH_BLOCK_SIZE, '\0');
    const Case cases[] = {
        {"all 0xFF", "", PLINTH_BLOCK_SIZE},
        {"1024 bytes without newline", noNewline, PLINTH_BLOCK_SIZE},
        {"all NUL", nuls, PLINTH_BLOCK_SIZE},
        {"MAC line cut by the end", std::string(1000, '\n') + kGoodMac, PLINTH_BLOCK_SIZE},
        {"empty", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.text, c.size);
        EXPECT_EQ(p.rc, -1);
        for (size_t i = 0; i < sizeof(plinth_einfo); i++)
            ASSERT_EQ(p.raw()[i], 0) << "byte " << i;
    }
    // an empty block may come without a buffer at all
    plinth_einfo none;
    EXPECT_EQ(plinth_parse(&none, nullptr, 0), -1);
    // a line ending on the very last byte still counts
    std::string last(PLINTH_BLOCK_SIZE - strlen(kGoodMac), '\n');
    EXPECT_EQ(parse(last + kGoodMac).rc, 0);
}

// A missing MAC makes the block invalid; the fallback rewrites MAC, names, serial and label
// version but keeps what it does not rewrite.
TEST(PlinthParse, FallbackKeepsFieldsItDoesNotRewrite) {
    Parsed p = parse("DEV_NAME=HXR-TQ-37-LONGNAME\nDEV_OEMNAME=oem\nLORA_BAND=EU868\n"
                     "DEV_SERIAL_NUMBER=12345678901234567890123\nE_LABEL_VER=9\n");
    ASSERT_EQ(p.rc, -1);
    const unsigned char mac[6] = {0x02, 0x00, 0x00, 0, 0, 0};
    plinth_fallback(&p.e, mac);
    EXPECT_EQ(p.mac(), std::vector<unsigned char>(mac, mac + 6));
    EXPECT_EQ(p.field(0, 16), padded("X", 16));
    EXPECT_EQ(p.field(16, 16), padded("X", 16));
    EXPECT_EQ(p.field(32, 32), padded("000000000000000000", 32));
    EXPECT_EQ(p.raw()[kLabelVerOffset], 1);
    EXPECT_EQ(p.field(330, 16), padded("EU868", 16));
}

TEST(PlinthParse, FeatureRecordFromTheModelName) {
    std::vector<unsigned char> radio;
    for (int r = 0; r < 4; r++)
        radio.insert(radio.end(), {20, 20, 0, 0, 0xFF});
    std::vector<unsigned char> matched(64, 0);
    memcpy(matched.data(), "HXR-TQ-37", 9);
    matched[32] = 1; // feature word 1, little-endian
    matched[37] = 1; // Ethernet ports
    matched[38] = 1; // code 6
    matched[39] = 0; // code 2
    matched[40] = 1; // code 7
    std::copy(radio.begin(), radio.end(), matched.begin() + 44);
    std::vector<unsigned char> unmatched(64, 0);
    std::copy(radio.begin(), radio.end(), unmatched.begin() + 44);

    struct Case {
        std::string model;
        bool match;
    };
    const Case cases[] = {
        {"HXR-TQ-37", true}, {"HXR-TQ-37-X", true}, {"HXR-TQ-37-FULL-16", true},
        {"HXR-TQ-3", false}, {"hxr-tq-37", false},  {"X", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        Parsed p = parse(std::string(kGoodMac) + "DEV_NAME=" + c.model + "\n");
        plinth_feature f;
        memset(&f, 0x5A, sizeof(f));
        plinth_build_feature(&f, &p.e);
        const unsigned char *raw = reinterpret_cast<const unsigned char *>(&f);
        EXPECT_EQ(std::vector<unsigned char>(raw, raw + 64), c.match ? matched : unmatched);
    }
}
