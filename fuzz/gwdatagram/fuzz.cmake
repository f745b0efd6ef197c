# Arbitrary datagrams through the bridge's datagram handler. The bridge sources are compiled
# into the target so that libFuzzer's coverage feedback reaches them.
qw_add_fuzz(gwdatagram
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_gwdatagram.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridge.cpp ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeUdp.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeRxpk.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeJsonScan.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeTxpk.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgePending.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeHandoff.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwCodes.cpp
            LIBS qw_nwksrv qw_config qw_core)
