vemra_benchmark(NAME inventory_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/inventory_bench.cc DEPS vemra_inventory vemra_sanitize)
