add_executable(nwksrv_bench ${CMAKE_CURRENT_LIST_DIR}/nwksrv_bench.cpp)
target_link_libraries(nwksrv_bench PRIVATE qw_nwksrv benchmark::benchmark benchmark::benchmark_main)
