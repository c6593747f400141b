vemra_benchmark(NAME duckprofile_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/duckprofile_bench.cc
  DEPS vemra_duckprofile vemra_inventory)
include(${PROJECT_SOURCE_DIR}/cmake/duckdb.cmake)
if(VEMRA_HAVE_DUCKDB)
  target_compile_definitions(duckprofile_bench PRIVATE VEMRA_DUCKDB_SIDECAR="$<TARGET_FILE:vemra-data-duckdb>")
  add_dependencies(duckprofile_bench vemra-data-duckdb)
endif()
