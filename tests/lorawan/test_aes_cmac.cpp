// AES and AES-CMAC against FIPS-197 and RFC 4493 vectors and against OpenSSL on random inputs.
#include "lorawan/lorawan.h"
#include "tests/lorawan/lwref.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>

using lwref::Bytes;
using lwref::hex;

// One plaintext goes through all three key sizes, and each ciphertext must also decrypt back to
// it.
TEST(LwAes, Fips197AppendixC) {
    struct Case {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Bytes key = hex(c.key);
        LwAesSchedule sched;
        ASSERT_EQ(0, lwAesSetKey(key.data(), key.size(), &sched));
        uint8_t block[16];
        lwAesEncrypt(plain.data(), block, &sched);
        EXPECT_EQ(hex(c.cipher), Bytes(block, block + 16));
        // Output lands on top of the input here, which works only if the cipher has read the whole
        // block before it writes any of it.
        lwAesDecrypt(block, block, &sched); // in place
        EXPECT_EQ(plain, Bytes(block, block + 16));
    }
}

// Runs 200 rounds for each key size, checking both directions. The same random block serves as
// plaintext and as ciphertext, because every 16-byte value is a valid input to the inverse cipher.
// Each round draws the key first and then the block; keep that order, as recorded vectors are
// found by these inputs.
TEST(LwAes, MatchesOpenSslOnRandomBlocks) {
    for (size_t keyLen : {16u, 24u, 32u}) {
        for (int i = 0; i < 200; i++) {
            Bytes key = lwref::randomBytes(keyLen);
            Bytes in = lwref::randomBytes(16);
            LwAesSchedule sched;
            ASSERT_EQ(0, lwAesSetKey(key.data(), keyLen, &sched));
            uint8_t ours[16], ref[16];
            lwAesEncrypt(in.data(), ours, &sched);
            lwref::aesBlock(key.data(), keyLen, in.data(), ref, true);
            ASSERT_EQ(0, std::memcmp(ours, ref, 16)) << "encrypt, key length " << keyLen;
            lwAesDecrypt(in.data(), ours, &sched);
            lwref::aesBlock(key.data(), keyLen, in.data(), ref, false);
            ASSERT_EQ(0, std::memcmp(ours, ref, 16)) << "decrypt, key length " << keyLen;
        }
    }
}

TEST(LwAes, RefusesOtherKeyLengths) {
    qwtest::LogCapture log;
    // As long as the largest length tried, so even a call that read len bytes would stay inside
    // the buffer.
    uint8_t key[33] = {};
    LwAesSchedule sched;
    for (size_t len : {0u, 8u, 15u, 17u, 33u}) {
        EXPECT_EQ(-1, lwAesSetKey(key, len, &sched)) << len;
    }
    EXPECT_TRUE(log.contains("lwAesSetKey: unsupported key length 17"));
}

// Each case takes a prefix of the same 64-byte message. Lengths 0 and 40 (two blocks and 8 bytes)
// end in a padded block, while 16 and 64 end in a full one; CMAC mixes a different subkey into the
// last block in these two situations.
TEST(LwCmac, Rfc4493Vectors) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        size_t len;
        const char *mac;
    } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                 {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                 {40, "dfa66747de9ae63030ca32611497c827"},
                 {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        LwCmacCtx ctx;
        uint8_t mac[16];
        lwCmacInit(&ctx);
        lwCmacSetKey(&ctx, key.data());
        lwCmacUpdate(&ctx, msg.data(), c.len);
        lwCmacFinal(&ctx, mac);
        EXPECT_EQ(hex(c.mac), Bytes(mac, mac + 16));
    }
}

// Random lengths around the block boundaries, fed in random pieces: the held-back last block
// is where an incremental CMAC goes wrong.
TEST(LwCmac, MatchesOpenSslInPieces) {
    for (int i = 0; i < 300; i++) {
        // Gives 0 to 79 bytes, from an empty message up to four full blocks and 15 bytes.
        size_t len = lwref::randomBytes(1)[0] % 80;
        Bytes key = lwref::randomBytes(16);
        Bytes msg = lwref::randomBytes(len);
        LwCmacCtx ctx;
        lwCmacInit(&ctx);
        lwCmacSetKey(&ctx, key.data());
        size_t pos = 0;
        while (pos < len) {
            // Pieces of 1 to 20 bytes fall below, on and above the 16-byte block size. The 1
            // guarantees progress, and the clip on the next line ends exactly at len: with 25
            // bytes and pos 18, a piece of 12 becomes 7.
            size_t piece = 1 + lwref::randomBytes(1)[0] % 20;
            piece = std::min(piece, len - pos);
            lwCmacUpdate(&ctx, msg.data() + pos, piece);
            pos += piece;
        }
        // An empty update must not disturb the held-back block. For a message of length 0 it is
        // the only update made.
        lwCmacUpdate(&ctx, msg.data(), 0);
        uint8_t ours[16], ref[16];
        lwCmacFinal(&ctx, ours);
        lwref::cmac(key.data(), msg.data(), len, ref);
        ASSERT_EQ(0, std::memcmp(ours, ref, 16)) << "length " << len;
    }
}
