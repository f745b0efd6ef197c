// The process shell of the daemon: command line, logging set-up, signals, supervisor, PID
// file, and the worker body that initialises every module, runs the loop and tears down.
#pragma once

// The worker body: loads the configuration document, registers the event tables, initialises
// the modules in their fixed order, releases the document, runs the listen-init callbacks and
// the event loop until a termination signal, then tears the modules down. Ends the process
// with status 1 when no configuration document can be built.
void quenwickEventInit();

// Whether the daemon runs in server mode (its program name contains "quenwick").
bool quenwickServerMode();
