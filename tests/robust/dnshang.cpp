// Preloaded into the daemon by the broker-name tests: the system resolver for one name
// (QW_TEST_DNS_NAME) as when the gateway's uplink is down. The file named by QW_TEST_DNS_FILE
// decides each look-up of that name, read again every 50 ms: "hang" makes it wait 10 s and then
// fail with EAI_AGAIN, as a resolver does whose server never answers (unless the file changes
// meanwhile); an IPv4 address answers at once with that address. Other names are resolved as
// usual.
//
// glibc's getaddrinfo_a runs libc's internal getaddrinfo on a helper thread, out of a preload's
// reach, so the asynchronous calls are modelled here the same way: one thread per request
// running the getaddrinfo above, its result read with gai_error. Only GAI_NOWAIT without a
// completion notice is modelled (what the daemon uses).
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

using GetaddrinfoFn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);

int realGetaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    static auto fn = reinterpret_cast<GetaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return fn(node, service, hints, res);
}

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The file's first word; "hang" when it cannot be read.
void readMode(char *out, size_t size) {
    std::strncpy(out, "hang", size);
    const char *path = std::getenv("QW_TEST_DNS_FILE");
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        return;
    }
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) {
        std::strncpy(out, "hang", size);
        return;
    }
    out[n] = '\0';
    out[std::strcspn(out, " \r\n")] = '\0';
}

void *runRequest(void *arg) {
    auto *req = static_cast<gaicb *>(arg);
    addrinfo *res = nullptr;
    int rc = getaddrinfo(req->ar_name, req->ar_service, req->ar_request, &res);
    req->ar_result = res;
    __atomic_store_n(&req->__return, rc, __ATOMIC_RELEASE);
    return nullptr;
}

} // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **res) {
    const char *name = std::getenv("QW_TEST_DNS_NAME");
    if (!node || !name || std::strcmp(node, name) != 0) {
        return realGetaddrinfo(node, service, hints, res);
    }
    int64_t until = monotonicMs() + 10000;
    for (;;) {
        char mode[64];
        readMode(mode, sizeof mode);
        if (std::strcmp(mode, "hang") != 0) {
            addrinfo h = hints ? *hints : addrinfo{};
            h.ai_flags |= AI_NUMERICHOST;
            return realGetaddrinfo(mode, service, &h, res);
        }
        if (monotonicMs() >= until) {
            return EAI_AGAIN;
        }
        usleep(50000);
    }
}

extern "C" int getaddrinfo_a(int mode, gaicb *list[], int count, sigevent *notice) {
    if (mode != GAI_NOWAIT || notice) {
        return EAI_SYSTEM;
    }
    for (int i = 0; i < count; ++i) {
        if (!list[i]) {
            continue;
        }
        __atomic_store_n(&list[i]->__return, EAI_INPROGRESS, __ATOMIC_RELEASE);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, runRequest, list[i]) != 0) {
            __atomic_store_n(&list[i]->__return, EAI_AGAIN, __ATOMIC_RELEASE);
            continue;
        }
        pthread_detach(thread);
    }
    return 0;
}

extern "C" int gai_error(gaicb *req) {
    return __atomic_load_n(&req->__return, __ATOMIC_ACQUIRE);
}

extern "C" int gai_cancel(gaicb *req) {
    return gai_error(req) == EAI_INPROGRESS ? EAI_NOTCANCELED : EAI_ALLDONE;
}
