vemra_fuzzer(NAME sidecar_line_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sidecar_line_fuzz.cc DEPS vemra_duckprofile)
