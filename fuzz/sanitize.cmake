vemra_fuzzer(NAME sanitize_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sanitize_fuzz.cc DEPS vemra_sanitize vemra_deid)
