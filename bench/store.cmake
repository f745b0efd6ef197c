# Session store: updates per second on the working copy and the start-up restore of 10,000
# devices. The working directory is $QW_STORE_WORKDIR (the gateway keeps it in RAM), else a
# directory under /dev/shm, else under /tmp.
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE qw_nwksrv qw_store benchmark::benchmark
                      benchmark::benchmark_main)
