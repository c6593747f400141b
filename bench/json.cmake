vemra_benchmark(NAME json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cc DEPS vemra_format vemra_training vemra_json)
