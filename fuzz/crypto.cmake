vemra_fuzzer(NAME sealed_reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sealed_reader_fuzz.cc DEPS vemra_seal)
vemra_fuzzer(NAME record_proof_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_proof_fuzz.cc DEPS vemra_commit vemra_format)
vemra_fuzzer(NAME sha256_many_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sha256_many_fuzz.cc DEPS vemra_base)
