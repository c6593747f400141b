# vemra_component(NAME name DEPS deps... [PRIVATE_DEPS deps...] [TEST_DEPS deps...])
#
# One library target `vemra_<name>` from every *.cc beside the CMakeLists
# except *_test.cc, and (when there are any) one test binary `<name>_test`
# from the *_test.cc files, registered with ctest. Sources are globbed so
# that adding a file never means editing a shared list.
function(vemra_component)
  cmake_parse_arguments(C "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(vemra_${C_NAME} STATIC ${lib_sources})
  target_include_directories(vemra_${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vemra_${C_NAME} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  if(test_sources)
    add_executable(${C_NAME}_test ${test_sources})
    target_link_libraries(${C_NAME}_test PRIVATE vemra_${C_NAME} ${C_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${C_NAME}_test PRIVATE
      VEMRA_VECTORS_DIR="${PROJECT_SOURCE_DIR}/testdata/vectors"
      VEMRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VEMRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${C_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
