vemra_fuzzer(NAME record_reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_reader_fuzz.cc DEPS vemra_inventory vemra_sanitize)
