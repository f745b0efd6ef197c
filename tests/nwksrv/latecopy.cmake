# Late copies of an uplink against the application-downlink window (device double on OpenSSL).
find_package(OpenSSL REQUIRED)
qw_add_test(test_nwksrv_late_copy LABEL nwksrv
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_late_copy.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwdevice.cpp
                    ${CMAKE_SOURCE_DIR}/tests/lorawan/lwref.cpp
            LIBS qw_nwksrv OpenSSL::Crypto)
