// Positioned file access and Base64 through OpenSSL's Base64 filter.
#include "libfennic/fennicInternal.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool writeAll(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int failedWrite(const char *path, int fd, const std::string &tmp) {
    int e = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!tmp.empty()) {
        unlink(tmp.c_str());
    }
    std::fprintf(stderr, "%% ERROR: failed to write %s, errno %d!\n", path, e);
    return 0;
}

// A device node or other non-regular file: written in place.
int writeInPlace(const char *path, long offset, const void *data, size_t length) {
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%% ERROR: fail to open %s, errno %d!\n", path, errno);
        return -1;
    }
    if (lseek(fd, offset, SEEK_SET) < 0) {
        std::fprintf(stderr, "%% ERROR: failed to seek  %s, errno %d!\n", path, errno);
        close(fd);
        return -1;
    }
    if (!writeAll(fd, data, length)) {
        return failedWrite(path, fd, "");
    }
    // Character devices without a sync method answer EINVAL; that is not a lost write.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        return failedWrite(path, fd, "");
    }
    if (close(fd) != 0) {
        return failedWrite(path, -1, "");
    }
    return 1;
}

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Checks that the text is lines of Base64 with nothing the filter would skip (a character, an
// empty line, misplaced padding); the number of bytes it holds, or -1. Lines too long for the
// filter's buffer show up as a short decode, which the caller refuses.
long base64Expected(const char *text, size_t len) {
    size_t chars = 0, pad = 0, lineLen = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            if (lineLen == 0) {
                return -1; // an empty line ends the filter's input early
            }
            lineLen = 0;
            continue;
        }
        if (c == '=') {
            pad++;
        } else if (base64Value(c) < 0 || pad > 0) {
            return -1; // data after padding, or a character outside the alphabet
        }
        chars++;
        lineLen++;
    }
    if (chars % 4 != 0 || pad > 2) {
        return -1;
    }
    return static_cast<long>(chars / 4 * 3 - pad);
}

} // namespace

extern "C" {

int writefile(const char *path, long offset, const void *data, size_t length) {
    if (!path || offset < 0 || (!data && length > 0)) {
        std::fprintf(stderr, "%% ERROR: fail to open %s, errno %d!\n", path ? path : "(null)",
                     EINVAL);
        return -1;
    }
    // The file itself when the path is a symbolic link.
    char resolved[PATH_MAX];
    std::string target = realpath(path, resolved) ? resolved : path;
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        return writeInPlace(path, offset, data, length);
    }
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::string tmp = target + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%% ERROR: fail to open %s, errno %d!\n", path, errno);
        return -1;
    }
    tmp = name.data();
    // The bytes before the offset read as zeros (a hole), as after truncating and seeking.
    if (lseek(fd, offset, SEEK_SET) < 0) {
        std::fprintf(stderr, "%% ERROR: failed to seek  %s, errno %d!\n", path, errno);
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    if (fchmod(fd, mode) != 0 || !writeAll(fd, data, length) || fsync(fd) != 0) {
        return failedWrite(path, fd, tmp);
    }
    if (close(fd) != 0) {
        return failedWrite(path, -1, tmp);
    }
    if (rename(tmp.c_str(), target.c_str()) != 0) {
        return failedWrite(path, -1, tmp);
    }
    return 1;
}

int readblockfile(const char *path, long offset, void *buf, size_t length) {
    if (!path || !buf || length > INT_MAX) {
        return -1;
    }
    FILE *f = std::fopen(path, "rbe");
    if (!f) {
        std::fprintf(stderr, "%% ERROR: fail to fopen %s, errno %d!\n", path, errno);
        return -1;
    }
    // Offset 0 needs no seek, so that pipes and other unseekable files can be read too.
    if (offset != 0 && std::fseek(f, offset, SEEK_SET) != 0) {
        std::fprintf(stderr, "%% ERROR: fail to fseek %s, errno %d!\n", path, errno);
        std::fclose(f);
        return -1;
    }
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < length) {
        size_t n = std::fread(p + got, 1, length - got, f);
        got += n;
        if (n == 0) {
            if (std::ferror(f)) {
                std::fprintf(stderr, "%% ERROR: fail to read %s, errno %d!\n", path, errno);
                std::fclose(f);
                return -1;
            }
            break;
        }
    }
    std::fclose(f);
    std::memset(p + got, 0xFF, length - got); // past the end of the file
    return static_cast<int>(length);
}

int readfile(const char *path, long offset, char *buf, size_t count) {
    if (!path || !buf || count >= INT_MAX) {
        return -1;
    }
    FILE *f = std::fopen(path, "rbe");
    if (!f) {
        std::fprintf(stderr, "%% ERROR: fail to fopen %s, errno %d!\n", path, errno);
        return -1;
    }
    if (offset != 0 && std::fseek(f, offset, SEEK_SET) != 0) {
        std::fprintf(stderr, "%% ERROR: fail to fseek %s, errno %d!\n", path, errno);
        std::fclose(f);
        return -1;
    }
    size_t n = 0;
    int c = 0;
    while (n < count && (c = std::fgetc(f)) != EOF && c != 0xFF) {
        buf[n++] = static_cast<char>(c);
    }
    bool ended = n < count;
    if (!ended) {
        // count bytes stored: the read ended there when the next byte is the end.
        c = std::fgetc(f);
        ended = c == EOF || c == 0xFF;
    }
    std::fclose(f);
    buf[n] = '\0';
    return ended ? static_cast<int>(n) : static_cast<int>(count) + 1;
}

int base64_encode(const void *data, size_t length, char *out) {
    if (!data || !out || length > INT_MAX / 2) {
        return -1;
    }
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO *mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return -1;
    }
    BIO *chain = BIO_push(b64, mem);
    int rc = -1;
    if ((length == 0 ||
         BIO_write(chain, data, static_cast<int>(length)) == static_cast<int>(length)) &&
        BIO_flush(chain) == 1) {
        char *text = nullptr;
        long n = BIO_get_mem_data(mem, &text);
        if (n >= 0) {
            if (n > 0) {
                std::memcpy(out, text, static_cast<size_t>(n));
            }
            out[n] = '\0';
            rc = static_cast<int>(n);
        }
    }
    BIO_free_all(chain);
    return rc;
}

int base64_decode(const char *text, size_t length, unsigned char *out) {
    if (!text || !out) {
        return -1;
    }
    size_t len = std::strlen(text);
    if (len > INT_MAX / 2) {
        return -1;
    }
    long expected = base64Expected(text, len);
    if (expected < 0 || static_cast<size_t>(expected) > length) {
        return -1;
    }
    // The filter reads lines each ended by a newline.
    std::string input(text, len);
    if (!input.empty() && input.back() != '\n') {
        input.push_back('\n');
    }
    std::vector<unsigned char> tmp(static_cast<size_t>(expected) + 3);
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO *mem = BIO_new_mem_buf(input.data(), static_cast<int>(input.size()));
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return -1;
    }
    BIO *chain = BIO_push(b64, mem);
    long got = 0;
    for (;;) {
        int n = BIO_read(chain, tmp.data() + got, static_cast<int>(tmp.size() - got));
        if (n <= 0) {
            break;
        }
        got += n;
        if (static_cast<size_t>(got) == tmp.size()) {
            break;
        }
    }
    BIO_free_all(chain);
    if (got != expected) {
        return -1; // the filter skipped something: never a short success
    }
    std::memcpy(out, tmp.data(), static_cast<size_t>(got));
    if (static_cast<size_t>(got) < length) {
        out[got] = '\0';
    }
    return static_cast<int>(got);
}

} // extern "C"
