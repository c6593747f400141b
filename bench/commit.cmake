vemra_benchmark(NAME commit_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/commit_bench.cc DEPS vemra_commit)
