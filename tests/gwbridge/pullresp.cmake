# The server-mode PULL_RESP against the printf builder it replaced.
qw_add_test(test_gwbridge_pullresp LABEL gwbridge
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pullresp.cpp LIBS qw_gwbridge)
