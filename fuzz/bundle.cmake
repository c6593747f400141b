vemra_fuzzer(NAME record_line_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_line_fuzz.cc
  DEPS vemra_format vemra_training)
