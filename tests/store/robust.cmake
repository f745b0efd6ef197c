# Faults found under load, reproduced on the store alone.
qw_add_test(test_store_robust LABEL store
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_store_robust.cpp
            LIBS qw_store_testfixture qw_nwksrv qw_store)
