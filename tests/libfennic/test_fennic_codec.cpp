// AES-128 modes against published vectors and OpenSSL, Base64 against RFC 4648 and base64(1),
// and the positioned file functions (atomic replace, failures, bounds).
#include "libfennic/fennicInternal.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stops at the terminating NUL or before an odd last digit: "2b7e" gives the bytes 0x2b and 0x7e.
// std::stoi throws on a pair such as "zz".
Bytes hex(const char *h) {
    Bytes out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    }
    return out;
}

const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kPlain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// OpenSSL's answer for AES-128 in `cipher` mode without padding.
Bytes evp(const EVP_CIPHER *cipher, const Bytes &k, const Bytes &v, const Bytes &in, bool enc) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // An update may write up to one block more than its input, hence the 16 spare bytes; the final
    // resize keeps what was really produced.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex(c, cipher, nullptr, k.data(), v.data(), enc ? 1 : 0);
    // With padding on, encrypting 32 bytes in CBC would return 48. Without it, CBC input has to be
    // whole blocks, while CTR takes any length.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TEST(Aes, PublishedVectors) {
    // FIPS-197 appendix C.1.
    AES_ctx ctx;
    Bytes k = hex("000102030405060708090a0b0c0d0e0f");
    Bytes block = hex("00112233445566778899aabbccddeeff");
    AES_init_ctx(&ctx, k.data());
    AES_ECB_encrypt(&ctx, block.data());
    EXPECT_EQ(block, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    AES_ECB_decrypt(&ctx, block.data());
    EXPECT_EQ(block, hex("00112233445566778899aabbccddeeff"));

    // SP 800-38A F.2.1 / F.2.2 (CBC), in two calls that continue the chain.
    Bytes v = hex("000102030405060708090a0b0c0d0e0f");
    Bytes cbc = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    Bytes buf = kPlain;
    AES_init_ctx_iv(&ctx, kKey.data(), v.data());
    // The context has to carry the last ciphertext block into the second call, because block 3 is
    // chained to block 2. Starting again from `v` would make the third block differ from `cbc`.
    AES_CBC_encrypt_buffer(&ctx, buf.data(), 32);
    AES_CBC_encrypt_buffer(&ctx, buf.data() + 32, 32);
    EXPECT_EQ(buf, cbc);
    AES_ctx_set_iv(&ctx, v.data());
    // Cut at 48 bytes and not at 32, so the chain is also tested between blocks 3 and 4.
    AES_CBC_decrypt_buffer(&ctx, buf.data(), 48);
    AES_CBC_decrypt_buffer(&ctx, buf.data() + 48, 16);
    EXPECT_EQ(buf, kPlain);

    // SP 800-38A F.5.1 / F.5.2 (CTR).
    Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes ctr = hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    buf = kPlain;
    AES_init_ctx_iv(&ctx, kKey.data(), counter.data());
    AES_CTR_xcrypt_buffer(&ctx, buf.data(), buf.size());
    EXPECT_EQ(buf, ctr);
    // CTR applies the same keystream in both directions, so the same function decrypts, but only
    // from the same starting counter.
    AES_ctx_set_iv(&ctx, counter.data());
    AES_CTR_xcrypt_buffer(&ctx, buf.data(), buf.size());
    EXPECT_EQ(buf, kPlain);
}

TEST(Aes, RandomLengthsAgreeWithOpenSsl) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        Bytes k(16), v(16);
        for (auto &b : k)
            b = static_cast<uint8_t>(rng());
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        size_t len = rng() % 300;
        Bytes data(len);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        SCOPED_TRACE(len);

        // CTR: any length.
        AES_ctx ctx;
        Bytes buf = data;
        AES_init_ctx_iv(&ctx, k.data(), v.data());
        AES_CTR_xcrypt_buffer(&ctx, buf.data(), buf.size());
        ASSERT_EQ(buf, evp(EVP_aes_128_ctr(), k, v, data, true));

        // CBC: the whole blocks as OpenSSL, the partial block untouched, nothing past the end
        // (the heap copy is exactly `len` bytes, so ASan sees any overrun).
        size_t whole = len / 16 * 16;
        Bytes head(data.begin(), data.begin() + static_cast<long>(whole));
        // The byte after the data holds the canary, so a write just past `len` shows up in the
        // comparison below without a sanitizer too.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[len + 1]);
        std::memcpy(exact.get(), data.data(), len);
        exact[len] = 0xC5; // canary
        AES_init_ctx_iv(&ctx, k.data(), v.data());
        AES_CBC_encrypt_buffer(&ctx, exact.get(), len);
        Bytes want = evp(EVP_aes_128_cbc(), k, v, head, true);
        ASSERT_EQ(Bytes(exact.get(), exact.get() + whole), want);
        ASSERT_EQ(0, std::memcmp(exact.get() + whole, data.data() + whole, len - whole));
        ASSERT_EQ(exact[len], 0xC5);
        AES_init_ctx_iv(&ctx, k.data(), v.data());
        AES_CBC_decrypt_buffer(&ctx, exact.get(), len);
        // The tail stays as it is in both directions, so the whole buffer must equal the input,
        // not just its full blocks.
        ASSERT_EQ(Bytes(exact.get(), exact.get() + len), data);
    }
}

TEST(Aes, CtrCallsAndLibraryKey) {
    Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // 20 bytes need one full keystream block and four bytes of the next. The three buffers differ
    // only in where the calls are cut: nowhere, after 16 bytes, after 10.
    Bytes one(20, 0x11), split(20, 0x11), halves(20, 0x11);
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, kKey.data(), counter.data());
    AES_CTR_xcrypt_buffer(&ctx, one.data(), 20);
    AES_init_ctx_iv(&ctx, kKey.data(), counter.data());
    AES_CTR_xcrypt_buffer(&ctx, split.data(), 16);
    AES_CTR_xcrypt_buffer(&ctx, split.data() + 16, 4);
    AES_init_ctx_iv(&ctx, kKey.data(), counter.data());
    // Six keystream bytes of the first block are left after this call. The single call spends them
    // on bytes 10 to 15, the second call here does not, so just the first ten bytes have to agree.
    AES_CTR_xcrypt_buffer(&ctx, halves.data(), 10);
    AES_CTR_xcrypt_buffer(&ctx, halves.data() + 10, 10);
    EXPECT_EQ(one, split);
    EXPECT_NE(one, halves); // a call ending mid-block drops the rest of that keystream block
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 10), Bytes(halves.begin(), halves.begin() + 10));

    // encrypt_buffers is CBC with the library's key and IV; odd tails stay as they are.
    Bytes k(key, key + 16), v(iv, iv + 16);
    // Two whole blocks and a tail of five bytes, so offset 32 below separates what is encrypted
    // from what is left alone.
    Bytes data(37);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    Bytes buf = data;
    encrypt_buffers(buf.data(), buf.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32),
              evp(EVP_aes_128_cbc(), k, v, Bytes(data.begin(), data.begin() + 32), true));
    EXPECT_EQ(Bytes(buf.begin() + 32, buf.end()), Bytes(data.begin() + 32, data.end()));
    Bytes again = data;
    encrypt_buffers(again.data(), again.size());
    EXPECT_EQ(again, buf); // same key and IV every call
    decrypt_buffers(buf.data(), buf.size());
    EXPECT_EQ(buf, data);
}

// The library holds the pair of this build's key setting (a random pair per build directory
// when none is set), not a value from the tree.
TEST(Aes, LibraryKeyIsTheBuildsSetting) {
    std::string text = qwtest::readFile(FENNIC_KEY_SOURCE);
    std::vector<std::string> words;
    std::string word;
    // The added newline ends the last word when the file has no final newline; otherwise that word
    // would never be pushed.
    for (char c : text + "\n") {
        // Ends the whole scan and not just the line, so both values have to stand before the first
        // '#', with a separator after each.
        if (c == '#') {
            break;
        }
        // Any other character separates words, so a "0x" prefix would split a value: "0x2b" gives
        // "0" and "2b", and the count below would not be 2.
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            word.push_back(c);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    ASSERT_EQ(words.size(), 2u) << FENNIC_KEY_SOURCE;
    EXPECT_EQ(Bytes(key, key + 16), hex(words[0].c_str()));
    EXPECT_EQ(Bytes(iv, iv + 16), hex(words[1].c_str()));
    EXPECT_NE(Bytes(key, key + 16), Bytes(16, 0));
}

// Checks that the length returned stays below the size the library's macro gives. A failed check
// does not end the test, since gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string encode(const std::string &data) {
    std::vector<char> out(FENNIC_BASE64_ENCODED_SIZE(data.size()));
    int n = base64_encode(data.data(), data.size(), out.data());
    EXPECT_GE(n, 0);
    EXPECT_LT(static_cast<size_t>(n), out.size());
    // A result of -1 becomes an empty string; cast directly, it would be a huge size.
    return std::string(out.data(), static_cast<size_t>(n > 0 ? n : 0));
}

TEST(Base64, Rfc4648VectorsAndLineLength) {
    // The lengths cover each remainder by 3: "f" needs two '=', "fo" one and "foo" none. Only the
    // empty input gives a text without a newline.
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg==\n"},
                                {"fo", "Zm8=\n"},
                                {"foo", "Zm9v\n"},
                                {"foob", "Zm9vYg==\n"},
                                {"fooba", "Zm9vYmE=\n"},
                                {"foobar", "Zm9vYmFy\n"}};
    for (const auto &v : vectors) {
        SCOPED_TRACE(v[0]);
        EXPECT_EQ(encode(v[0]), v[1]);
        unsigned char out[16];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(base64_decode(v[1], sizeof out, out), static_cast<int>(std::strlen(v[0])));
        EXPECT_STREQ(reinterpret_cast<char *>(out), v[0]);
    }
    // 48 bytes make 16 groups of four characters, exactly one line of 64. The size of 65 leaves
    // room for one newline and no second one after the full line.
    std::string text = encode(std::string(48, 'x'));
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(base64_encode(nullptr, 1, nullptr), -1);
}

TEST(Base64, RandomDataAgreesWithBase64Tool) {
    qwtest::TempDir dir;
    std::mt19937 rng(11);
    for (int round = 0; round < 40; round++) {
        std::string data(rng() % 700, '\0');
        for (auto &c : data)
            c = static_cast<char>(rng());
        SCOPED_TRACE(data.size());
        ASSERT_TRUE(qwtest::writeFile(dir.file("in"), data));
        std::string want;
        FILE *p = popen(("base64 -w 64 " + dir.file("in")).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char chunk[512];
        size_t n;
        // The output can be longer than `chunk`: 699 bytes give 932 characters and 15 newlines. It
        // is therefore read until fread returns 0.
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
            want.append(chunk, n);
        pclose(p);
        std::string got = encode(data);
        ASSERT_EQ(got, want);
        // Back again, also without the final newline and with 76-character lines.
        std::vector<unsigned char> out(data.size() + 1);
        ASSERT_EQ(base64_decode(got.c_str(), out.size(), out.data()),
                  static_cast<int>(data.size()));
        ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(data.size())), data);
        // Empty data encodes to no text at all, and pop_back on an empty string is undefined.
        if (!got.empty()) {
            got.pop_back();
            ASSERT_EQ(base64_decode(got.c_str(), out.size(), out.data()),
                      static_cast<int>(data.size()));
        }
        std::string flat;
        for (char c : got) {
            if (c != '\n')
                flat.push_back(c);
        }
        std::string lines76;
        // 76 is a multiple of four, so no line break cuts a group and only the line length differs
        // from the encoder's own.
        for (size_t i = 0; i < flat.size(); i += 76)
            lines76 += flat.substr(i, 76) + "\n";
        ASSERT_EQ(base64_decode(lines76.c_str(), out.size(), out.data()),
                  static_cast<int>(data.size()));
        ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(data.size())), data);
    }
}

TEST(Base64, IncompleteTextAndSmallOutputsAreRefused) {
    const char *bad[] = {"Zm9v!mFy\n",     "Zm9=YmFy\n",     "Zm9vY\n",
                         "Zm9\n",          "Zm9v\n\nYmFy\n", "Zm8==\n",
                         "=Zm9\n",         " Zm9v\n",        "Zm9v\r\n",
                         "Zm9vYmFy====\n", "Zm\n9v\n=\n",    "-----BEGIN X-----\nZm9v\n"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        unsigned char out[32];
        // "Zm9v!mFy" begins with a good group that decodes to "foo". The fill shows whether the
        // decoder stored such a part before it met the bad character.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(base64_decode(text, sizeof out, out), -1);
        EXPECT_EQ(out[0], 0xEE); // nothing stored
    }
    // Long lines decode whole, or not at all (never a short success).
    std::string data(30000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 31 + 7);
    std::string flat;
    for (char c : encode(data)) {
        if (c != '\n')
            flat.push_back(c);
    }
    std::string lines1000;
    // 30000 bytes give 40000 characters without '=', and 1000 is a multiple of four, so these are
    // 40 lines of whole groups.
    for (size_t i = 0; i < flat.size(); i += 1000)
        lines1000 += flat.substr(i, 1000) + "\n";
    std::vector<unsigned char> big(data.size() + 1);
    EXPECT_EQ(base64_decode(lines1000.c_str(), big.size(), big.data()), 30000);
    EXPECT_EQ(std::string(big.begin(), big.begin() + 30000), data);
    // The characters and the output size are the same as above; the single line of 40000 is the
    // only difference.
    EXPECT_EQ(base64_decode(flat.c_str(), big.size(), big.data()), -1);
    // Split lines are fine as long as the text decodes whole.
    unsigned char out[8];
    EXPECT_EQ(base64_decode("Zm9v\nYmFy\n", sizeof out, out), 6);
    // At most `length` bytes: 6 bytes do not fit in 5; in 6 they fit without the NUL.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(base64_decode("Zm9vYmFy", 5, out), -1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(base64_decode("Zm9vYmFy", 6, out), 6);
    EXPECT_EQ(out[6], 0xEE);
    EXPECT_EQ(base64_decode("Zm9vYmFy", 7, out), 6);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(base64_decode(nullptr, 7, out), -1);
    EXPECT_EQ(base64_decode("", 1, out), 0);
}

class Files : public ::testing::Test {
  protected:
    std::string path() const { return dir.file("data"); }
    qwtest::TempDir dir;
    // Names that start with a dot are not counted, which leaves out "." and "..". A result of 1
    // means that the data file stands alone.
    int entries() const {
        int n = 0;
        DIR *d = opendir(dir.path().c_str());
        while (struct dirent *e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
        return n;
    }
};

TEST_F(Files, WriteAtAnOffsetReplacesTheFileAndKeepsItsMode) {
    // Longer than the 104 bytes that replace it, so old content would show both before the offset
    // and after the new end.
    ASSERT_TRUE(qwtest::writeFile(path(), std::string(300, 'o')));
    ASSERT_EQ(chmod(path().c_str(), 0640), 0);
    EXPECT_EQ(writefile(path().c_str(), 100, "data", 4), 1);
    EXPECT_EQ(qwtest::readFile(path()), std::string(100, '\0') + "data");
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), 1); // no temporary file left
    // A new file, and a path through a symbolic link replaces the file it points to.
    ASSERT_EQ(symlink(path().c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(writefile(dir.file("link").c_str(), 0, "xy", 2), 1);
    EXPECT_EQ(qwtest::readFile(path()), "xy");
    char buf[PATH_MAX] = {};
    // readlink fails on a regular file, so a positive length shows that the link itself was not
    // replaced.
    EXPECT_GT(readlink(dir.file("link").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(writefile(dir.file("new").c_str(), 0, "n", 1), 1);
    EXPECT_EQ(qwtest::readFile(dir.file("new")), "n");
    testing::internal::CaptureStderr();
    // Not being able to open the file gives -1; a write that fails later gives 0, as the next test
    // shows.
    EXPECT_EQ(writefile(dir.file("no/such/dir").c_str(), 0, "n", 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("% ERROR: fail to open "),
              std::string::npos);
}

TEST_F(Files, FailedWritesReportZeroAndLeaveTheOldFileWhole) {
    std::string old(2000, 'k');
    ASSERT_TRUE(qwtest::writeFile(path(), old));
    // The file size limit stops the write half-way (in a child: the limit is per process).
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        // The signal would by default kill the child at the limit. When it is ignored, the write
        // beyond 1000 bytes returns an error that writefile can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string big(4096, 'n');
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        // _exit skips the destructors and exit handlers that the child has inherited from the test
        // process.
        _exit(writefile(path().c_str(), 0, big.data(), big.size()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(qwtest::readFile(path()), old);
    EXPECT_EQ(entries(), 1);

    // A device is written in place; a full one fails.
    testing::internal::CaptureStderr();
    EXPECT_EQ(writefile("/dev/full", 0, "x", 1), 0);
    EXPECT_EQ(writefile("/dev/null", 0, "x", 1), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("% ERROR: failed to write /dev/full, errno 28!"), std::string::npos);
}

TEST_F(Files, ReadsStayWithinTheCallersBuffer) {
    // `rc` counts the bytes before the end, which is a 0xFF byte or the end of the file. "abcdef"
    // with a count of 4 has no end there and gives count + 1, so 5; "abcd" with 0xFF after it
    // gives 4.
    const struct {
        const char *name;
        std::string file;
        size_t count;
        int rc;
        const char *text;
    } cases[] = {
        {"empty", "", 8, 0, ""},
        {"ends at 0xFF",
         std::string("abc\xff"
                     "def"),
         8, 3, "abc"},
        {"ends at EOF", "abc", 8, 3, "abc"},
        {"exactly count", "abcd", 4, 4, "abcd"},
        {"no end within count", "abcdef", 4, 5, "abcd"},
        {"0xFF right after count", std::string("abcd\xff"), 4, 4, "abcd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qwtest::writeFile(path(), c.file));
        // Room for `count` bytes, the NUL and one guard byte: with a count of 4 the guard is
        // buf[5].
        std::vector<char> buf(c.count + 2, 'Z');
        EXPECT_EQ(readfile(path().c_str(), 0, buf.data(), c.count), c.rc);
        EXPECT_STREQ(buf.data(), c.text);
        EXPECT_EQ(buf[c.count + 1], 'Z'); // never past count + 1
    }
    ASSERT_TRUE(qwtest::writeFile(path(), "0123456789"));
    char small[4];
    EXPECT_EQ(readfile(path().c_str(), 8, small, 3), 2);
    EXPECT_STREQ(small, "89");

    // Block reads: the true end of the file reads as 0xFF.
    uint8_t block[6];
    // Three bytes are left from offset 7 and three are filled in. The result is the full 6, so it
    // does not tell where the file ended.
    EXPECT_EQ(readblockfile(path().c_str(), 7, block, sizeof block), 6);
    EXPECT_EQ(0, std::memcmp(block, "789\xff\xff\xff", 6));
    testing::internal::CaptureStderr();
    EXPECT_EQ(readblockfile(dir.file("missing").c_str(), 0, block, sizeof block), -1);
    // Linux opens a directory for reading but fails the read itself, which must not pass for the
    // end of a file.
    EXPECT_EQ(readblockfile(dir.path().c_str(), 0, block, sizeof block), -1); // read error
    EXPECT_EQ(readfile(dir.file("missing").c_str(), 0, small, 3), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("% ERROR: fail to fopen "), std::string::npos);
}

// A pipe delivers a block in short reads: every byte arrives, none turns into 0xFF.
TEST_F(Files, BlockReadsLoopOverShortReads) {
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        // Opening a FIFO waits for the other end, so writer and reader meet here without other
        // synchronisation.
        int fd = open(path().c_str(), O_WRONLY);
        for (int i = 0; i < 4; i++) {
            (void)!write(fd, "ab", 2);
            usleep(20000);
        }
        // The reader sees the end of the pipe only after this close. Eight bytes have been sent by
        // then, so two of the ten are filled in.
        close(fd);
        _exit(0);
    }
    uint8_t block[10];
    EXPECT_EQ(readblockfile(path().c_str(), 0, block, sizeof block), 10);
    waitpid(kid, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(block, "abababab\xff\xff", 10));
}

} // namespace
