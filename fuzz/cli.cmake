vemra_fuzzer(NAME flags_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flags_fuzz.cc DEPS vemra_cli)
vemra_fuzzer(NAME deal_time_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/deal_time_fuzz.cc DEPS vemra_client)
