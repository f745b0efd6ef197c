# The single-pass PUSH_DATA scanner against the json-c readers.
qw_add_test(test_gwbridge_jsonscan LABEL gwbridge
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_jsonscan.cpp LIBS qw_gwbridge)
