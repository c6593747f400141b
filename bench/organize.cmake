vemra_benchmark(NAME organize_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/organize_bench.cc DEPS vemra_organize vemra_format)
