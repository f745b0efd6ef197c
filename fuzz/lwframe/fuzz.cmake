# Frame accessors and MIC check on arbitrary PHYPayloads and claimed sizes.
qw_add_fuzz(lwframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lwframe.cpp LIBS qw_lorawan)
