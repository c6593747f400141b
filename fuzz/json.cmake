vemra_fuzzer(NAME canonical_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canonical_fuzz.cc DEPS vemra_format vemra_training vemra_json)
vemra_fuzzer(NAME json_read_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_read_fuzz.cc DEPS vemra_json)
