vemra_benchmark(NAME seal_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/seal_bench.cc DEPS vemra_seal vemra_commit OpenSSL::Crypto)
