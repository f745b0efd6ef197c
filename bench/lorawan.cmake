# LoRaWAN MIC and FRMPayload encryption: our AES/CMAC against OpenSSL on the same inputs,
# side by side with the DevAddr lookup among 10,000 devices and the reading of PUSH_DATA JSON
# (single-pass scanner against json-c) in one binary.
find_package(OpenSSL REQUIRED)
add_executable(lorawan_bench ${CMAKE_CURRENT_LIST_DIR}/lorawan_bench.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/nwksrv_bench.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/gwbridge_bench.cpp)
target_link_libraries(lorawan_bench PRIVATE qw_lorawan qw_nwksrv qw_gwbridge OpenSSL::Crypto
                      benchmark::benchmark benchmark::benchmark_main)
