vemra_fuzzer(NAME canonical_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canonical_fuzz.cc DEPS vemra_format vemra_training vemra_json)
