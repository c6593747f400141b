vemra_benchmark(NAME sampletest_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sampletest_bench.cc
  DEPS vemra_sampletest vemra_synth)
