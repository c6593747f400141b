vemra_fuzzer(NAME deid_reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/deid_reader_fuzz.cc DEPS vemra_deid)
