vemra_fuzzer(NAME sealed_reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sealed_reader_fuzz.cc DEPS vemra_seal)
vemra_fuzzer(NAME record_proof_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_proof_fuzz.cc DEPS vemra_commit vemra_format)
