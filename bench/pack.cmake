vemra_benchmark(NAME pack_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pack_bench.cc DEPS vemra_pack vemra_format)
