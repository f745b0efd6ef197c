# UCI package text through the reader, and every package read without errors through the
# writer and back. The UCI sources are compiled into the target for coverage feedback.
qw_add_fuzz(uci
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_uci.cpp ${CMAKE_SOURCE_DIR}/platform/uci/uci.cpp
                    ${CMAKE_SOURCE_DIR}/platform/uci/uciParse.cpp
                    ${CMAKE_SOURCE_DIR}/platform/uci/uciPath.cpp)
