# Gateway frame records entering nsEventUplinkRcvCB, through gathering, data and join
# processing. The uplink and MAC sources are compiled into the target so that libFuzzer's
# coverage feedback reaches them.
qw_add_fuzz(uplink
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_uplink.cpp
                    ${CMAKE_SOURCE_DIR}/nwksrv/nsUplink.cpp ${CMAKE_SOURCE_DIR}/nwksrv/nsData.cpp
                    ${CMAKE_SOURCE_DIR}/nwksrv/nsJoin.cpp ${CMAKE_SOURCE_DIR}/nwksrv/nsForward.cpp
                    ${CMAKE_SOURCE_DIR}/lorawan/lwMac.cpp ${CMAKE_SOURCE_DIR}/lorawan/lwFcnt.cpp
                    ${CMAKE_SOURCE_DIR}/lorawan/lwDown.cpp ${CMAKE_SOURCE_DIR}/lorawan/lwJoin.cpp
                    ${CMAKE_SOURCE_DIR}/lorawan/lwFrame.cpp
            LIBS qw_nwksrv)
