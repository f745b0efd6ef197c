// Heap figures in the log ("heap: N bytes in use ..."), for bench/memory/memory.sh.
#include "daemon/heapLog.h"

#include "core/dbg.h"
#include "core/evloop.h"

#include <cstdlib>
#include <malloc.h>

namespace {

struct HeapLogState {
    DbgModule *log;
    int periodSec;
    EvloopTimeout timer;
};

HeapLogState gHeapLog;

void heapLogLine(void *) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 mi = mallinfo2();
    // uordblks: allocated from the arena; hblkhd: in mmap'ed blocks; fordblks: free in the
    // arena (kept by the allocator, resident when touched).
    dbgPrint(gHeapLog.log, DBG_INFO,
             "heap: %zu bytes in use (arena %zu, in use there %zu, free there %zu, mmap %zu)",
             mi.uordblks + mi.hblkhd, mi.arena, mi.uordblks, mi.fordblks, mi.hblkhd);
#else
    dbgPrint(gHeapLog.log, DBG_INFO, "heap: figures need glibc's mallinfo2");
#endif
    evloopTimeoutRegister(&gHeapLog.timer, gHeapLog.periodSec, 0);
}

} // namespace

void heapLogStart(DbgModule *log) {
    const char *text = std::getenv("QW_HEAP_LOG_SECONDS");
    if (!text || !*text) {
        return;
    }
    char *end = nullptr;
    long sec = std::strtol(text, &end, 10);
    if (*end != '\0' || sec < 1 || sec > 3600) {
        dbgPrint(log, DBG_ERR, "QW_HEAP_LOG_SECONDS=%s ignored: 1 to 3600 seconds", text);
        return;
    }
    gHeapLog.log = log;
    gHeapLog.periodSec = static_cast<int>(sec);
    evloopTimeoutInit(&gHeapLog.timer, "heapLog", heapLogLine, nullptr);
    evloopTimeoutRegister(&gHeapLog.timer, 0, 0); // first line as soon as the loop runs
}
