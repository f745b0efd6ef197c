// Text forms of the factory records printed by the fennic tool.
#include "tools/fennic/fennicPrint.h"

#include <string>

namespace {

// Field text within its size; bytes that are not printable become '?'.
std::string text(const char *field, size_t size) {
    // Reading stops at the first NUL or at `size`, whichever comes first, so a field filled to its
    // last byte with no terminator is still read within its bounds.
    std::string out;
    for (size_t i = 0; i < size && field[i]; i++) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

} // namespace

void fennicPrintFactory(const fennic_einfo *e, bool showSecrets, FILE *out) {
    // One row per output line, printed in this order. The rows borrow pointers into `*e`, and the
    // sizes are right only while the members are char arrays, since sizeof a pointer would give
    // the pointer's own size.
    const struct {
        const char *key;
        const char *field;
        size_t size;
        bool secret;
    } fields[] = {
        {"DEV_NAME", e->dev_name, sizeof e->dev_name, false},
        {"DEV_OEMNAME", e->dev_oemname, sizeof e->dev_oemname, false},
        {"DEV_MODE", e->dev_mode, sizeof e->dev_mode, false},
        {"DEV_SERIAL_NUMBER", e->dev_serial_number, sizeof e->dev_serial_number, false},
        {"MAC_ADDRESS", nullptr, 0, false},
        {"MANUFACTURING_DATE", e->manufacturing_date, sizeof e->manufacturing_date, false},
        {"VENDOR_NAME", e->vendor_name, sizeof e->vendor_name, false},
        {"MANU_SERIAL_NUMBER", e->manu_serial_number, sizeof e->manu_serial_number, false},
        {"CLEI_CODE", e->clei_code, sizeof e->clei_code, false},
        {"BUILD_INFO", e->build_info, sizeof e->build_info, false},
        {"MAC_ADDRESS_COUNT", e->mac_address_count, sizeof e->mac_address_count, false},
        {"DEVICE_BOM", e->device_bom, sizeof e->device_bom, false},
        {"BOARD_SERIAL_NUMBER", e->board_serial_number, sizeof e->board_serial_number, false},
        {"CUSTOMER_CODE", e->customer_code, sizeof e->customer_code, false},
        {"TEST_TRACKING_NUMBER", e->test_tracking_number, sizeof e->test_tracking_number, false},
        {"LTE_MODULE", e->lte_module, sizeof e->lte_module, false},
        {"LORA_MODULE", e->lora_module, sizeof e->lora_module, false},
        {"LORA_BAND", e->lora_band, sizeof e->lora_band, false},
        {"GATEWAY_EUI", e->gateway_eui, sizeof e->gateway_eui, false},
        {"PRODUCT_KEY", e->product_key, sizeof e->product_key, true},
        {"DEV_SECRET", e->dev_secret, sizeof e->dev_secret, true},
    };
    for (const auto &f : fields) {
        // The null field marks the MAC row, which holds six raw bytes instead of text and so must
        // not go through text().
        if (!f.field) {
            const uint8_t *m = e->mac_address;
            std::fprintf(out, "%s=%02X:%02X:%02X:%02X:%02X:%02X\n", f.key, m[0], m[1], m[2], m[3],
                         m[4], m[5]);
            continue;
        }
        std::string v = text(f.field, f.size);
        // An empty secret stays visible as "KEY=", which tells an unset value from a hidden one.
        // The mask has a fixed length, so it does not give away the length of the value.
        if (f.secret && !showSecrets && !v.empty()) {
            v = "********";
        }
        std::fprintf(out, "%s=%s\n", f.key, v.c_str());
    }
    std::fprintf(out, "E_LABEL_VER=%u\n", static_cast<unsigned>(e->e_label_ver));
}

void fennicPrintFeatures(const fennic_feature *f, FILE *out) {
    // The first byte is the lowest: 01 02 00 80 gives 0x80000201. The top byte is cast before its
    // shift because as a promoted int a value of 0x80 or more would reach the sign bit.
    unsigned word = f->feature_word[0] | f->feature_word[1] << 8 | f->feature_word[2] << 16 |
                    static_cast<unsigned>(f->feature_word[3]) << 24;
    std::fprintf(out, "MODEL=%s\n", text(f->model, sizeof f->model).c_str());
    std::fprintf(out, "FEATURES=0x%08X\n", word);
    std::fprintf(out, "ETH_PORTS=%u\n", static_cast<unsigned>(f->eth_ports));
    std::fprintf(out, "FEATURE_2=%u\n", static_cast<unsigned>(f->code2));
    std::fprintf(out, "FEATURE_6=%u\n", static_cast<unsigned>(f->code6));
    std::fprintf(out, "FEATURE_7=%u\n", static_cast<unsigned>(f->code7));
    // All four radio rows are printed, also when their values are zero, so the number of lines is
    // constant.
    for (int r = 0; r < 4; r++) {
        std::fprintf(out, "RADIO_%d=%u,%u,%u\n", r, static_cast<unsigned>(f->radio[r][0]),
                     static_cast<unsigned>(f->radio[r][1]), static_cast<unsigned>(f->radio[r][2]));
    }
}
