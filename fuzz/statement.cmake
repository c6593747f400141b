vemra_fuzzer(NAME statement_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/statement_fuzz.cc DEPS vemra_format vemra_training)
