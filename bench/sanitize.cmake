vemra_benchmark(NAME sanitize_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sanitize_bench.cc DEPS vemra_sanitize)
