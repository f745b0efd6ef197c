# Downlink side and start-up of the network server against a device double built on OpenSSL.
find_package(OpenSSL REQUIRED)
qw_add_test(test_nwksrv_downlink LABEL nwksrv
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_downlink.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwdevice.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwref.cpp
            LIBS qw_nwksrv OpenSSL::Crypto)

# The daemon in server mode, started by the test, against a packet-forwarder double over UDP,
# a device double and an application on a real MQTT broker.
qw_add_test(test_nwksrv_server_e2e LABEL nwksrv
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_server_e2e.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwdevice.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwref.cpp
            LIBS qw_config OpenSSL::Crypto)
add_dependencies(test_nwksrv_server_e2e ostrand)
target_compile_definitions(test_nwksrv_server_e2e PRIVATE OSTRAND_BIN="$<TARGET_FILE:ostrand>")
