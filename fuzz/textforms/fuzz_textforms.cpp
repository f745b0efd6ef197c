// Arbitrary text into the core's Base64 and hexadecimal readers, each given output buffers of
// every size up to what the text could need (heap buffers of exact size, so that ASan sees any
// write past them), and the writers' output read back to the same bytes.
#include "core/base64.h"
#include "core/internal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) {
        return 0;
    }
    const char *text = reinterpret_cast<const char *>(data);
    const std::string cstr(text, strnlen(text, size)); // the NUL-terminated readers' view

    // Sizes around every length the text could decode to, and none.
    int full = -1;
    for (size_t outSize = 0; outSize <= size;
         outSize += outSize < 8 || outSize + 8 > size * 3 / 4 ? 1 : 7) {
        std::vector<uint8_t> out(outSize);
        int n = b64Decode(text, size, out.data(), outSize);
        check(n >= -1 && n <= static_cast<int>(outSize));
        if (n >= 0) {
            check(full < 0 || n == full);
            full = n;
        }
    }
    if (full >= 0) {
        std::vector<uint8_t> bytes(static_cast<size_t>(full));
        check(b64Decode(text, size, bytes.data(), bytes.size()) == full);
        std::vector<char> enc(b64EncodedLen(bytes.size()) + 1);
        int k = b64Encode(bytes.data(), bytes.size(), enc.data(), enc.size());
        check(k == static_cast<int>(b64EncodedLen(bytes.size())));
        std::vector<uint8_t> back(bytes.size());
        check(b64Decode(enc.data(), static_cast<size_t>(k), back.data(), back.size()) == full);
        check(back == bytes);
    }
    std::vector<char> small(b64EncodedLen(size)); // one short of the NUL
    check(b64Encode(data, size, small.data(), small.size()) == -1);

    for (int maxCount = 0; maxCount <= 40; maxCount += 1 + maxCount / 4) {
        std::vector<uint8_t> out(static_cast<size_t>(maxCount));
        int n = hexStrToBytes(out.data(), cstr.c_str(), maxCount);
        check(n >= 0 && n <= maxCount);
        n = hexStrUpperToBytes(text, size, out.data(), maxCount);
        check(n >= 0 && n <= maxCount);
        n = hexStrToBytesReversed(out.data(), maxCount, cstr.c_str());
        check(n >= 0 && n <= maxCount);
    }
    std::vector<uint8_t> addr(4);
    check(hexStrToDevAddr(addr.data(), cstr.c_str()) <= 4);
    uint64_t eui = 1;
    if (hexStrToEui64(cstr.c_str(), &eui)) {
        std::vector<char> hex(17);
        eui64ToHexStr(eui, hex.data());
        uint64_t again = 0;
        check(hexStrToEui64(hex.data(), &again) && again == eui);
    } else {
        check(eui == 0);
    }
    for (size_t outSize = 1; outSize <= 2 * size + 1 && outSize < 200; ++outSize) {
        std::vector<char> hex(outSize);
        int n = bytesToHexStr(hex.data(), outSize, data, size);
        check(n >= 0 && static_cast<size_t>(n) < outSize && hex[static_cast<size_t>(n)] == 0);
        n = bytesToHexStrUpper(data, size, hex.data(), outSize);
        check(n >= 0 && static_cast<size_t>(n) < outSize && hex[static_cast<size_t>(n)] == 0);
        check(n % 2 == 0);
    }
    return 0;
}
