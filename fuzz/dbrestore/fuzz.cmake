# Stored row values of any form into the row restore of the session store.
qw_add_fuzz(dbrestore SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dbrestore.cpp LIBS qw_nwksrv qw_store)
