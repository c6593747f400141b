# The stand-in's load driver: a plain program, not a benchmark of the
# library (it drives a running vemra-standin), run by
# scripts/bench_standin.sh.
add_executable(standin_load ${CMAKE_CURRENT_SOURCE_DIR}/standin_load.cc)
target_link_libraries(standin_load PRIVATE Threads::Threads)
target_include_directories(standin_load PRIVATE ${PROJECT_SOURCE_DIR})
