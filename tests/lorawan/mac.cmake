# MAC layer on the device record, checked against a device double built on OpenSSL.
find_package(OpenSSL REQUIRED)
qw_add_test(lorawan_mac_tests LABEL lorawan
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mac.cpp ${CMAKE_CURRENT_LIST_DIR}/lwdevice.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/lwref.cpp
            LIBS qw_nwksrv OpenSSL::Crypto)
