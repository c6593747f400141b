vemra_fuzzer(NAME check_verdicts_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/check_verdicts_fuzz.cc DEPS vemra_check)
