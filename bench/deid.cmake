vemra_benchmark(NAME deid_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/deid_bench.cc DEPS vemra_deid vemra_format)
