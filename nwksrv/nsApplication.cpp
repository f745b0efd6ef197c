// Application registry: a list, newest first, searched by AppEUI or id.
#include "nwksrv/nsInternal.h"

// Keeps applications in an intrusive list headed by gNs.apps, where pprev holds the address of the
// pointer leading to a node and null marks it as unlisted.
void nsAppAdd(Application *app) {
    if (app->pprev) {
        return; // already listed
    }
    app->next = gNs.apps;
    if (app->next) {
        app->next->pprev = &app->next;
    }
    app->pprev = &gNs.apps;
    gNs.apps = app;
}

Application *nsAppFindByEui(uint64_t eui) {
    for (Application *a = gNs.apps; a; a = a->next) {
        if (a->app_eui == eui) {
            return a;
        }
    }
    return nullptr;
}

Application *nsAppFindById(uint16_t id) {
    for (Application *a = gNs.apps; a; a = a->next) {
        if (a->id == id) {
            return a;
        }
    }
    return nullptr;
}

// Unlinks without freeing; the null pprev lets nsAppAdd list the application again.
void nsAppListClear() {
    while (gNs.apps) {
        Application *a = gNs.apps;
        gNs.apps = a->next;
        a->next = nullptr;
        a->pprev = nullptr;
    }
}
