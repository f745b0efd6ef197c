// Arbitrary text into base64_decode with output sizes around what it could hold (heap buffers
// of exact size, so ASan sees any write past them): a result is never more than the size, a
// refusal stores nothing, and whatever decodes encodes back to the same bytes.
#include "libfennic/fennic.h"

#include <cstdint>
#include <cstring>
#include <memory>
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
    if (size > 4096) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    size_t most = text.size() / 4 * 3 + 3;
    int full = -1;
    for (size_t cap : {most + 1, most, size_t(0), size_t(1), most / 2}) {
        std::unique_ptr<unsigned char[]> out(new unsigned char[cap ? cap : 1]);
        std::memset(out.get(), 0xA5, cap ? cap : 1);
        int n = base64_decode(text.c_str(), cap, out.get());
        if (n < 0) {
            check(out[0] == 0xA5 || cap == 0);
            continue;
        }
        check(static_cast<size_t>(n) <= cap);
        if (full < 0) {
            full = n;
        }
        check(n == full);
        if (static_cast<size_t>(n) < cap) {
            check(out[n] == 0);
        }
        std::vector<char> again(FENNIC_BASE64_ENCODED_SIZE(n));
        int m = base64_encode(out.get(), static_cast<size_t>(n), again.data());
        check(m >= 0 && static_cast<size_t>(m) < again.size());
        std::vector<unsigned char> round(static_cast<size_t>(n) + 1);
        check(base64_decode(again.data(), round.size(), round.data()) == n);
        check(std::memcmp(round.data(), out.get(), static_cast<size_t>(n)) == 0);
    }
    return 0;
}
