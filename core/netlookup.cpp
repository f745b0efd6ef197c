// Background host-name look-up. With glibc: getaddrinfo_a, whose helper thread inside libc runs
// the ordinary getaddrinfo (none of our state is shared with it; we only read gai_error from
// the loop). Other C libraries (musl on the router) have no asynchronous look-up: there the
// look-up runs at once, blocking, as libmosquitto's own would.
#include "core/netlookup.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

struct NetLookup {
    NetLookup *nextOrphan; // on the orphan list once ended while the resolver still ran
    int result;            // when not asynchronous: getaddrinfo's result
    addrinfo hints;
#ifdef __GLIBC__
    gaicb request;
#endif
    char host[NI_MAXHOST];
};

namespace {

// Look-ups ended while running and not cancelled: the resolver still writes into them.
NetLookup *g_orphans;

void freeLookup(NetLookup *l) {
#ifdef __GLIBC__
    if (l->request.ar_result) {
        freeaddrinfo(l->request.ar_result);
    }
#endif
    delete l;
}

// Frees the orphans whose look-up has ended since.
void reapOrphans() {
    NetLookup **link = &g_orphans;
    while (NetLookup *l = *link) {
#ifdef __GLIBC__
        bool running = gai_error(&l->request) == EAI_INPROGRESS;
#else
        bool running = false;
#endif
        if (running) {
            link = &l->nextOrphan;
        } else {
            *link = l->nextOrphan;
            freeLookup(l);
        }
    }
}

} // namespace

bool netLookupIsNumeric(const char *host) {
    unsigned char addr[sizeof(in6_addr)];
    return host && (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1);
}

NetLookup *netLookupStart(const char *host, const char **err) {
    reapOrphans();
    if (!host || !*host || std::strlen(host) >= NI_MAXHOST) {
        if (err) {
            *err = "no host name or one too long";
        }
        return nullptr;
    }
    auto *l = new NetLookup{};
    std::strcpy(l->host, host);
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
#ifdef __GLIBC__
    l->request.ar_name = l->host;
    l->request.ar_request = &l->hints;
    gaicb *list[] = {&l->request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        if (err) {
            *err = gai_strerror(rc);
        }
        delete l;
        return nullptr;
    }
#else
    addrinfo *res = nullptr;
    l->result = getaddrinfo(l->host, nullptr, &l->hints, &res);
    if (res) {
        freeaddrinfo(res);
    }
#endif
    return l;
}

int netLookupPoll(NetLookup *l, const char **err) {
#ifdef __GLIBC__
    int rc = gai_error(&l->request);
    if (rc == EAI_INPROGRESS) {
        return 1;
    }
#else
    int rc = l->result;
#endif
    if (rc != 0) {
        if (err) {
            *err = gai_strerror(rc);
        }
        return -1;
    }
    return 0;
}

void netLookupEnd(NetLookup *l) {
    if (!l) {
        return;
    }
#ifdef __GLIBC__
    if (gai_error(&l->request) == EAI_INPROGRESS && gai_cancel(&l->request) == EAI_NOTCANCELED) {
        l->nextOrphan = g_orphans;
        g_orphans = l;
        return;
    }
#endif
    freeLookup(l);
    reapOrphans();
}
