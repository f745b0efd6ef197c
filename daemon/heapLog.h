// Opt-in heap figures of the worker for memory measurements: with QW_HEAP_LOG_SECONDS set
// (1 to 3600) the allocator's figures are logged once the modules are up and then every that
// many seconds. Under a user-mode emulator /proc shows the emulator, not the program: these
// lines are then the program's own view of its heap.
#pragma once

struct DbgModule;

// Registers the periodic log line on the event loop (after evloopInit); nothing without the
// setting. A value out of range is logged and ignored.
void heapLogStart(DbgModule *log);
