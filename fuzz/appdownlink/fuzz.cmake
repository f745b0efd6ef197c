# Application downlink intake: MQTT downlink messages and HTTP answers in pieces. The
# application server sources are compiled into the target for libFuzzer's coverage feedback.
pkg_check_modules(QW_FUZZ_APP_JSONC REQUIRED IMPORTED_TARGET json-c)
set(QW_FUZZ_APPSRV_SOURCES
    ${CMAKE_SOURCE_DIR}/appsrv/appSrv.cpp ${CMAKE_SOURCE_DIR}/appsrv/appUplink.cpp
    ${CMAKE_SOURCE_DIR}/appsrv/appDownlink.cpp ${CMAKE_SOURCE_DIR}/appsrv/appLpp.cpp
    ${CMAKE_SOURCE_DIR}/appsrv/appHttp.cpp ${CMAKE_SOURCE_DIR}/appsrv/appLptp.cpp)
qw_add_fuzz(appdownlink
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_appdownlink.cpp ${QW_FUZZ_APPSRV_SOURCES}
            LIBS qw_nwksrv qw_config qw_net qw_core PkgConfig::QW_FUZZ_APP_JSONC)
