# Configuration documents of any form into the network server's start-up reading. The reader
# is compiled into the target so that libFuzzer's coverage feedback reaches it.
qw_add_fuzz(nsconfig
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_nsconfig.cpp ${CMAKE_SOURCE_DIR}/nwksrv/nsConfig.cpp
            LIBS qw_nwksrv)
