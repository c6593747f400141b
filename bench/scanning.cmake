vemra_benchmark(NAME scanning_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scanning_bench.cc DEPS vemra_scanning)
