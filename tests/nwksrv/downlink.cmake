# Downlink side and start-up of the network server against a device double built on OpenSSL.
find_package(OpenSSL REQUIRED)
qw_add_test(test_nwksrv_downlink LABEL nwksrv
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_downlink.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwdevice.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwref.cpp
            LIBS qw_nwksrv OpenSSL::Crypto)
