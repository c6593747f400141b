vemra_benchmark(NAME verifykit_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifykit_bench.cc
  DEPS vemra_verifykit vemra_pack vemra_seal vemra_format)
