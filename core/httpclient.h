// HTTP client pool: per-application persistent connections driven by libcurl's multi interface
// on the event loop. Requests are asynchronous: the body goes out on an idle connection, on a
// new one while the pool has room, or waits in a bounded queue.
#pragma once

#include "core/evloop.h"

#include <cstddef>
#include <curl/curl.h>
#include <memory>

enum { HTTP_METHOD_POST = 1 };
enum { HTTP_MAX_HEADERS = 16, HTTP_APP_NAME_LEN = 128 };
enum { HTTP_IDLE_TIMEOUT_MS = 300000, HTTP_REQUEST_TIMEOUT_MS = 60000 };

// Called once per chunk of response body libcurl delivers; `chunk` is NUL-terminated.
using HttpResponseCallback = void (*)(const char *chunk, size_t len, void *context);
// Called once when the pool is finished with a request: its transfer ended (answered or not),
// it could not start, the queue was full, or the pool was freed. The context is not used after.
using HttpDoneCallback = void (*)(void *context);

struct CurlEasyDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
    void operator()(CURLM *h) const { curl_multi_cleanup(h); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct HttpCtx;

struct HttpRequest {
    HttpRequest *next; // queue link
    int method;        // HTTP_METHOD_POST; anything else is a GET
    char *url;         // copy
    char *body;        // copy, NUL-terminated
    size_t bodyLen;
    HttpResponseCallback callback;
    void *context;
    HttpDoneCallback done; // may be null
};

struct HttpSocket; // per-socket watch record, private

// One pooled connection. Each has its own multi handle so that the connection it holds is
// exactly the one closed when it goes idle for too long.
struct HttpConnectInstance {
    HttpConnectInstance *next;
    HttpConnectInstance *previous;
    std::unique_ptr<CURL, CurlEasyDeleter> easy;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi;
    HttpRequest *request; // null: idle
    EvloopTimeout idleTimer;
    EvloopTimeout curlTimer; // libcurl's own timeout, re-armed on each request of libcurl
    HttpSocket *sockets;
    HttpCtx *ctx;
};

// One pool per application with HTTP push; owned by the application.
struct HttpCtx {
    char appName[HTTP_APP_NAME_LEN];
    std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
    HttpConnectInstance *connections; // newest first
    int poolSize;
    HttpRequest *queueHead;
    HttpRequest *queueTail;
    int queueLen;
    int idleTimeoutMs;
    int requestTimeoutMs; // a transfer still running after this long is abandoned
    int maxConnections;
    int maxQueue;
};

// Once per process: log module "httpClient", libcurl's global init (failure ends the process).
void httpClientInit();
// Builds the pool of an application: its name for log lines, its own header lines (at most
// 16, stopping at the first empty one) and the limits. Never returns null.
HttpCtx *httpApplicationClientInit(const char *appName, const char *const *headers, int headerCount,
                                   int maxConnections, int maxQueue);
// Closes every connection and drops queued requests. The daemon keeps its pools for life.
void httpApplicationClientFree(HttpCtx *ctx);
// Starts or queues a request; the URL and the body are copied. Failures are logged. `done`,
// when given, is called exactly once, possibly before this returns.
void httpRequest(HttpCtx *ctx, const char *url, const char *body, size_t bodyLen, int method,
                 HttpResponseCallback callback, void *context, HttpDoneCallback done = nullptr);
// Settings (milliseconds), taking effect for the next idle period or request.
void httpClientIdleTimeoutSet(HttpCtx *ctx, int ms);
void httpClientRequestTimeoutSet(HttpCtx *ctx, int ms);
