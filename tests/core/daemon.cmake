# The real ostrand binary: command line, PID file, signals, supervisor, configuration fallbacks.
qw_add_test(test_daemon SERIAL LABEL daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_daemon.cpp LIBS qw_core)
add_dependencies(test_daemon ostrand)
target_compile_definitions(test_daemon PRIVATE OSTRAND_BIN="$<TARGET_FILE:ostrand>")
