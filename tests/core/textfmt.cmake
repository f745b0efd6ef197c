# The printf-free text appender against snprintf.
qw_add_test(test_textfmt LABEL core SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_textfmt.cpp LIBS qw_core)
