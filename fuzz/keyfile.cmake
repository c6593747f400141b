vemra_fuzzer(NAME keyfile_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyfile_fuzz.cc DEPS vemra_format)
