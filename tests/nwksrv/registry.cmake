qw_add_test(test_nwksrv_registry LABEL nwksrv
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_registry.cpp LIBS qw_nwksrv)
