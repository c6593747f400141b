vemra_fuzzer(NAME sealed_reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sealed_reader_fuzz.cc DEPS vemra_seal)
