# lwParseMacCmd on arbitrary command lists; the MAC sources are compiled into the target so
# that libFuzzer's coverage feedback reaches them.
qw_add_fuzz(macparse
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_macparse.cpp ${CMAKE_SOURCE_DIR}/lorawan/lwMac.cpp
            LIBS qw_nwksrv)
