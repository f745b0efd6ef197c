# Cayenne LPP decoder and the data text forms, compiled into the target for coverage feedback.
pkg_check_modules(QW_FUZZ_LPP_JSONC REQUIRED IMPORTED_TARGET json-c)
qw_add_fuzz(lpp
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lpp.cpp ${CMAKE_SOURCE_DIR}/appsrv/appLpp.cpp
                    ${CMAKE_SOURCE_DIR}/core/base64.cpp
            LIBS qw_core PkgConfig::QW_FUZZ_LPP_JSONC)
