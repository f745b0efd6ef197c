// Host-name look-up that never blocks the event loop: started, then asked for its result from a
// timer until it has one. The system resolver does the work, so the answer (hosts file, local
// cache, DNS) is the one a later blocking look-up of the same name finds.
#pragma once

// One running look-up; owned by its starter until netLookupEnd.
struct NetLookup;

// True when `host` is a numeric IPv4 or IPv6 address, which needs no look-up.
bool netLookupIsNumeric(const char *host);
// Starts resolving `host` in the background. Null when it cannot start (`err`, if given, then
// holds the reason).
NetLookup *netLookupStart(const char *host, const char **err);
// 1 while the look-up runs, 0 when the name resolved, -1 when it did not (`err`, if given, then
// holds the resolver's reason). Never waits.
int netLookupPoll(NetLookup *l, const char **err);
// Ends a look-up (null: nothing). One still running is cancelled; if the resolver cannot stop
// it at once, its memory is kept until it ends and is freed by a later call.
void netLookupEnd(NetLookup *l);
