# Base64 and hexadecimal text readers and writers of the core, compiled into the target for
# coverage feedback.
qw_add_fuzz(textforms
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_textforms.cpp ${CMAKE_SOURCE_DIR}/core/base64.cpp
                    ${CMAKE_SOURCE_DIR}/core/internal.cpp
            LIBS qw_core)
