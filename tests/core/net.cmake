# MQTT adapter and HTTP client pool against a real broker and a real HTTP server on loopback.
if(TARGET qw_net)
  qw_add_test(test_mqttev LABEL net SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mqttev.cpp LIBS qw_net)
  qw_add_test(test_httpclient LABEL net SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_httpclient.cpp
              LIBS qw_net)
endif()
