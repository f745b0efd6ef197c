# Configuration documents as the daemon loads them: a JSON file, or the UCI packages "quenwick"
# and "lora_pkt_fwd" turned into the document; then every module's settings reader. The config,
# UCI, bridge and application server sources are compiled in for coverage feedback.
pkg_check_modules(QW_FUZZ_CFG_JSONC REQUIRED IMPORTED_TARGET json-c)
qw_add_fuzz(configdoc
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_configdoc.cpp
                    ${CMAKE_SOURCE_DIR}/config/configDoc.cpp ${CMAKE_SOURCE_DIR}/config/configValue.cpp
                    ${CMAKE_SOURCE_DIR}/config/uciToJson.cpp
                    ${CMAKE_SOURCE_DIR}/config/uciToJsonServer.cpp
                    ${CMAKE_SOURCE_DIR}/platform/uci/uci.cpp
                    ${CMAKE_SOURCE_DIR}/platform/uci/uciParse.cpp
                    ${CMAKE_SOURCE_DIR}/platform/uci/uciPath.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridge.cpp ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeUdp.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeRxpk.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeJsonScan.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeTxpk.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgePending.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwBridgeHandoff.cpp
                    ${CMAKE_SOURCE_DIR}/gwbridge/gwCodes.cpp
                    ${CMAKE_SOURCE_DIR}/appsrv/appSrv.cpp ${CMAKE_SOURCE_DIR}/appsrv/appUplink.cpp
                    ${CMAKE_SOURCE_DIR}/appsrv/appDownlink.cpp ${CMAKE_SOURCE_DIR}/appsrv/appLpp.cpp
                    ${CMAKE_SOURCE_DIR}/appsrv/appHttp.cpp ${CMAKE_SOURCE_DIR}/appsrv/appLptp.cpp
            LIBS qw_nwksrv qw_config qw_net qw_core PkgConfig::QW_FUZZ_CFG_JSONC)
