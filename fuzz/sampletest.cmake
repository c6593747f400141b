vemra_fuzzer(NAME sampletest_source_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sampletest_source_fuzz.cc DEPS vemra_sampletest)
