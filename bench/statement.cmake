vemra_benchmark(NAME statement_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/statement_bench.cc DEPS vemra_format)
