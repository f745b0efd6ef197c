# Inputs found by the fuzz targets, read by the UCI layer.
qw_add_test(platform_uci_robust_tests LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uci_robust_test.cpp LIBS qw_uci)
