# ADR and the join accept's channel list through the network server, answered by a device model
# that accepts or refuses each MAC request as an EU868 device does.
find_package(OpenSSL REQUIRED)
qw_add_test(lorawan_adr_path_tests LABEL lorawan
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_adr_path.cpp ${CMAKE_CURRENT_LIST_DIR}/lwdevice.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/lwref.cpp
            LIBS qw_nwksrv OpenSSL::Crypto)
