# LoRaWAN MIC and FRMPayload encryption: our AES/CMAC against OpenSSL on the same inputs.
find_package(OpenSSL REQUIRED)
add_executable(lorawan_bench ${CMAKE_CURRENT_LIST_DIR}/lorawan_bench.cpp)
target_link_libraries(lorawan_bench PRIVATE qw_lorawan OpenSSL::Crypto benchmark::benchmark
                      benchmark::benchmark_main)
