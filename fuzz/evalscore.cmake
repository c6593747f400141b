vemra_fuzzer(NAME evalscore_grade_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/evalscore_grade_fuzz.cc DEPS vemra_evalscore)
