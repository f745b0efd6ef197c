// HTTP push: application messages posted to the application's URLs. The pool hands the answer
// body over in pieces and does not say when it ends, so each push has its own gather record:
// pieces are collected until they form one JSON value, which is then handled as a downlink.
// The record lives exactly as long as the pool's request, which frees it through its done
// callback, so the pool's own limits bound how many exist.
#include "appsrv/appInternal.h"

#include "core/httpclient.h"
#include "records/moteRecords.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t APP_HTTP_ANSWER_MAX = 16384;

struct HttpGather {
    Mote *mote;
    json_tokener *tok;
    char *text; // the pieces so far, NUL-terminated
    size_t len;
    bool over; // handled or dropped; later pieces are ignored
};

size_t gAppHttpGathers; // records alive

// Ends the gathering of an answer; the record itself stays until the pool is done with it.
void gatherEnd(HttpGather *g) {
    if (g->tok) {
        json_tokener_free(g->tok);
        g->tok = nullptr;
    }
    if (g->text) {
        safe_free(g->text);
        g->text = nullptr;
    }
    g->len = 0;
    g->over = true;
}

bool onlySpace(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') {
            return false;
        }
    }
    return true;
}

} // namespace

void *appHttpGatherOpen(Mote *mote) {
    auto *g = static_cast<HttpGather *>(safe_malloc(sizeof(HttpGather)));
    *g = HttpGather{};
    g->mote = mote;
    gAppHttpGathers++;
    return g;
}

void appHttpGatherClose(void *context) {
    auto *g = static_cast<HttpGather *>(context);
    if (!g) {
        return;
    }
    if (!g->over && g->len) {
        dbgPrint(appState().log, DBG_ERR,
                 "%s: answer of %zu bytes ended inside its JSON value, dropped", __func__, g->len);
    }
    gatherEnd(g);
    safe_free(g);
    gAppHttpGathers--;
}

size_t appHttpGatherCount() {
    return gAppHttpGathers;
}

void appHttpPush(Application *app, Mote *mote, const char *url, const char *text, size_t len) {
    if (!app || !app->http || !url || !url[0]) {
        return;
    }
    httpRequest(app->http, url, text, len, HTTP_METHOD_POST, appHttpRequestCB,
                appHttpGatherOpen(mote), appHttpGatherClose);
}

void appHttpRequestCB(const char *chunk, size_t len, void *context) {
    auto *g = static_cast<HttpGather *>(context);
    if (!g || g->over || !chunk || len == 0) {
        return; // the answer was already handled
    }
    AppSrvState &st = appState();
    if (g->len + len > APP_HTTP_ANSWER_MAX) {
        dbgPrint(st.log, DBG_ERR, "%s: answer longer than %zu bytes, dropped", __func__,
                 APP_HTTP_ANSWER_MAX);
        gatherEnd(g);
        return;
    }
    if (g->len == 0 && onlySpace(chunk, len)) {
        return;
    }
    char *grown = static_cast<char *>(safe_malloc(g->len + len + 1));
    if (g->len) {
        memcpy(grown, g->text, g->len);
    }
    memcpy(grown + g->len, chunk, len);
    grown[g->len + len] = '\0';
    if (g->text) {
        safe_free(g->text);
    }
    g->text = grown;
    g->len += len;
    if (!g->tok) {
        g->tok = json_tokener_new();
        if (!g->tok) {
            dbgPrint(st.log, DBG_ERR, "%s: no JSON parser, answer dropped", __func__);
            gatherEnd(g);
            return;
        }
    }
    json_object *obj = json_tokener_parse_ex(g->tok, chunk, static_cast<int>(len));
    enum json_tokener_error err = json_tokener_get_error(g->tok);
    if (err == json_tokener_continue) {
        return; // more pieces to come
    }
    json_object_put(obj);
    // Whole answer (or a fault): handled once, with the text gathered so far.
    size_t total = g->len;
    char *text = g->text;
    g->text = nullptr;
    gatherEnd(g);
    appHttpAnswerHandle(g->mote, text, total);
    safe_free(text);
}
