# Message texts built per packet: application messages and the PULL_RESP "txpk".
add_executable(textfmt_bench ${CMAKE_CURRENT_LIST_DIR}/textfmt_bench.cpp)
target_link_libraries(textfmt_bench PRIVATE qw_appsrv qw_gwbridge benchmark::benchmark
                      benchmark::benchmark_main)
