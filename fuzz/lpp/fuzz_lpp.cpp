// Cayenne LPP decoding and the Base64 / hex text forms on arbitrary input. The decoded object
// must be one valid JSON object within its buffer; encoding then decoding must give the bytes
// back; decoding arbitrary text must stay within the payload buffer.
#include "appsrv/appsrv.h"

#include "nwksrv/nwksrv.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> object(APP_LPP_OUT_MAX, 0);
    int n = appCayenneLppDecode(object.data(), data, size);
    check(n >= 2 && static_cast<size_t>(n) <= APP_LPP_OUT_MAX);
    std::string text(object.data(), static_cast<size_t>(n));
    json_tokener *tok = json_tokener_new();
    json_object *o = json_tokener_parse_ex(tok, text.c_str(), n);
    check(o && json_object_is_type(o, json_type_object) && tok->char_offset == n);
    json_object_put(o);
    json_tokener_free(tok);

    for (uint8_t enc : {uint8_t{APP_ENCODE_BASE64}, uint8_t{APP_ENCODE_HEXSTR}}) {
        if (size <= APP_UPLINK_PAYLOAD_MAX) {
            char encoded[APP_ENCODED_MAX];
            int k = appDataEncode(enc, data, size, encoded, sizeof encoded);
            check(k >= 0 && static_cast<size_t>(k) < sizeof encoded);
            std::vector<uint8_t> back(APP_DOWNLINK_PAYLOAD_MAX);
            int m = appDataDecode(enc, encoded, static_cast<size_t>(k), back.data(), back.size());
            check(m == static_cast<int>(size) && memcmp(back.data(), data, size) == 0);
        }
        // Arbitrary text into a buffer exactly as large as the answer may be.
        std::vector<uint8_t> out(64);
        int m =
            appDataDecode(enc, reinterpret_cast<const char *>(data), size, out.data(), out.size());
        check(m >= -1 && m <= 64);
    }
    return 0;
}
