# Throughput of the MQTT adapter and the HTTP pool against a local broker and server, with
# mosquitto_pub and curl measured in the same run as the reference.
if(TARGET qw_net)
  add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
  target_link_libraries(net_bench PRIVATE qw_net benchmark::benchmark)
endif()
