vemra_fuzzer(NAME recovery_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recovery_fuzz.cc DEPS vemra_recovery)
