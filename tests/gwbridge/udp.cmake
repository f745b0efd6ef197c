# Gateway bridge over loopback UDP with a packet-forwarder double, and its settings.
qw_add_test(test_gwbridge_udp LABEL gwbridge
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_udp.cpp ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
            LIBS qw_gwbridge)
