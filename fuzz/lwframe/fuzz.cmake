# Frame accessors and MIC check on arbitrary PHYPayloads and claimed sizes. The library sources
# are compiled into the target so that libFuzzer's coverage feedback reaches them.
qw_add_fuzz(lwframe
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lwframe.cpp ${CMAKE_SOURCE_DIR}/lorawan/lwFrame.cpp
                    ${CMAKE_SOURCE_DIR}/lorawan/lwCrypto.cpp ${CMAKE_SOURCE_DIR}/lorawan/lwCmac.cpp
                    ${CMAKE_SOURCE_DIR}/lorawan/lwAes.cpp
            LIBS qw_core)
