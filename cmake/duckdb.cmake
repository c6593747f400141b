# The prebuilt DuckDB C library of the columnar profiler sidecar, as
# scripts/setup.sh unpacks it (see scripts/duckdb.lock). Without it the
# sidecar is not built and the tests that need it skip themselves by name.
# Sets VEMRA_HAVE_DUCKDB and, when set, the imported target vemra::duckdb.
include_guard(GLOBAL)

set(VEMRA_DUCKDB_DIR "${PROJECT_SOURCE_DIR}/build/third_party/duckdb"
    CACHE PATH "Folder holding libduckdb.so (filled by scripts/setup.sh)")
# Cache entries, so that every folder that includes this file sees them
# (the file itself runs once per configure).
set(VEMRA_HAVE_DUCKDB OFF CACHE INTERNAL "")
set(_duckdb_lib "${VEMRA_DUCKDB_DIR}/libduckdb.so")
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/duckdb.lock" _duckdb_want REGEX "^libduckdb-sha256 ")
string(REPLACE "libduckdb-sha256 " "" _duckdb_want "${_duckdb_want}")
if(EXISTS "${_duckdb_lib}")
  file(SHA256 "${_duckdb_lib}" _duckdb_have)
  if(_duckdb_have STREQUAL _duckdb_want)
    set(VEMRA_HAVE_DUCKDB ON CACHE INTERNAL "")
    add_library(vemra::duckdb SHARED IMPORTED GLOBAL)
    set_target_properties(vemra::duckdb PROPERTIES IMPORTED_LOCATION "${_duckdb_lib}" IMPORTED_SONAME libduckdb.so)
    message(STATUS "duckdb: building the columnar profiler sidecar on ${_duckdb_lib}")
  else()
    message(STATUS "duckdb: ${_duckdb_lib} does not match scripts/duckdb.lock; "
                   "the columnar profiler sidecar is not built and its tests are skipped (run scripts/setup.sh)")
  endif()
else()
  message(STATUS "duckdb: no libduckdb.so in ${VEMRA_DUCKDB_DIR}; "
                 "the columnar profiler sidecar is not built and its tests are skipped (run scripts/setup.sh)")
endif()
