vemra_benchmark(NAME recovery_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recovery_bench.cc
  DEPS vemra_recovery vemra_format OpenSSL::Crypto)
