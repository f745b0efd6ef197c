# MQTT adapter and HTTP client pool: the event-loop bindings of libmosquitto and libcurl.
pkg_check_modules(QW_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(QW_CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(qw_net STATIC ${CMAKE_CURRENT_SOURCE_DIR}/mqttev.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/netlookup.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/httpclient.cpp)
target_include_directories(qw_net PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qw_net PUBLIC qw_core PkgConfig::QW_MOSQUITTO PkgConfig::QW_CURL)
# getaddrinfo_a: in libc itself from glibc 2.34, in libanl before; musl has neither (the
# look-up then blocks, see netlookup.cpp).
find_library(QW_LIBANL anl)
if(QW_LIBANL)
  target_link_libraries(qw_net PUBLIC ${QW_LIBANL})
endif()
