# rxpk and stat JSON straight into the bridge's readers, without the datagram header, and the
# single-pass scanner checked against json-c. The bridge sources are compiled into the target
# for coverage feedback; rxpk.dict holds the member names (-dict=fuzz/rxpk/rxpk.dict).
qw_add_fuzz(rxpk
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rxpk.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridge.cpp ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeUdp.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeRxpk.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeJsonScan.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeTxpk.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgePending.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeHandoff.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwCodes.cpp
            LIBS qw_nwksrv qw_config qw_core)
