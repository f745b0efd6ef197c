// HTTP push: application messages posted to the application's URLs. The pool hands the answer
// body over in pieces and does not say when it ends, so each push gets a numbered gather slot;
// pieces are collected until they form one JSON value, which is then handled as a downlink.
#include "appsrv/appInternal.h"

#include "core/httpclient.h"
#include "records/moteRecords.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>

namespace {

// Answers gathered at once. A push whose slot was taken by a newer one loses its answer.
constexpr size_t APP_HTTP_GATHER_SLOTS = 64;
constexpr size_t APP_HTTP_ANSWER_MAX = 16384;

struct GatherSlot {
    uintptr_t id; // 0: free
    Mote *mote;
    json_tokener *tok;
    char *text; // the pieces so far, NUL-terminated
    size_t len;
};

struct HttpGatherState {
    uintptr_t nextId;
    GatherSlot slots[APP_HTTP_GATHER_SLOTS];
} g_gather;

void slotFree(GatherSlot *s) {
    if (s->tok) {
        json_tokener_free(s->tok);
    }
    if (s->text) {
        safe_free(s->text);
    }
    *s = GatherSlot{};
}

GatherSlot *slotFind(uintptr_t id) {
    GatherSlot *s = &g_gather.slots[id % APP_HTTP_GATHER_SLOTS];
    return id != 0 && s->id == id ? s : nullptr;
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
    uintptr_t id = ++g_gather.nextId;
    if (id == 0) {
        id = ++g_gather.nextId;
    }
    GatherSlot *s = &g_gather.slots[id % APP_HTTP_GATHER_SLOTS];
    slotFree(s);
    s->id = id;
    s->mote = mote;
    return reinterpret_cast<void *>(id);
}

void appHttpPush(Application *app, Mote *mote, const char *url, const char *text, size_t len) {
    if (!app || !app->http || !url || !url[0]) {
        return;
    }
    httpRequest(app->http, url, text, len, HTTP_METHOD_POST, appHttpRequestCB,
                appHttpGatherOpen(mote));
}

void appHttpRequestCB(const char *chunk, size_t len, void *context) {
    GatherSlot *s = slotFind(reinterpret_cast<uintptr_t>(context));
    if (!s || !chunk || len == 0) {
        return; // the answer was already handled, or its slot went to a newer push
    }
    AppSrvState &st = appState();
    if (s->len + len > APP_HTTP_ANSWER_MAX) {
        dbgPrint(st.log, DBG_ERR, "%s: answer longer than %zu bytes, dropped", __func__,
                 APP_HTTP_ANSWER_MAX);
        slotFree(s);
        return;
    }
    if (s->len == 0 && onlySpace(chunk, len)) {
        return;
    }
    char *grown = static_cast<char *>(safe_malloc(s->len + len + 1));
    if (s->len) {
        memcpy(grown, s->text, s->len);
    }
    memcpy(grown + s->len, chunk, len);
    grown[s->len + len] = '\0';
    if (s->text) {
        safe_free(s->text);
    }
    s->text = grown;
    s->len += len;
    if (!s->tok) {
        s->tok = json_tokener_new();
        if (!s->tok) {
            slotFree(s);
            return;
        }
    }
    json_object *obj = json_tokener_parse_ex(s->tok, chunk, static_cast<int>(len));
    enum json_tokener_error err = json_tokener_get_error(s->tok);
    if (err == json_tokener_continue) {
        return; // more pieces to come
    }
    json_object_put(obj);
    // Whole answer (or a fault): handled once, with the text gathered so far.
    Mote *mote = s->mote;
    size_t total = s->len;
    char *text = s->text;
    s->text = nullptr;
    slotFree(s);
    appHttpAnswerHandle(mote, text, total);
    safe_free(text);
}

void appHttpGatherReset() {
    for (GatherSlot &s : g_gather.slots) {
        slotFree(&s);
    }
}
