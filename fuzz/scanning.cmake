vemra_fuzzer(NAME detect_spans_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/detect_spans_fuzz.cc DEPS vemra_scanning)
vemra_fuzzer(NAME egress_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/egress_fuzz.cc DEPS vemra_scanning)
vemra_fuzzer(NAME view_scan_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/view_scan_fuzz.cc DEPS vemra_scanning)
