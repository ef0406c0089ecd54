# SHA-3/SHAKE, ML-KEM-768 and SHA-256 of our own, HMAC/HKDF from mbedTLS.
tolvex_add_library(tolvex_crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cpu.cc
    ${CMAKE_CURRENT_LIST_DIR}/keccak.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha3.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem_poly.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem_sample.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem768.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256_blocks.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256_stream.cc
  DEPS tolvex_base mbedcrypto)

# The AVX2 and AVX-512 kernels: only these files are built for them, and they are called
# only after cpu.cc found it, so the program still runs on any x86-64.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(_tolvex_crypto_avx2
    ${CMAKE_CURRENT_LIST_DIR}/keccak_x4_avx2.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem_avx2.cc)
  target_sources(tolvex_crypto PRIVATE ${_tolvex_crypto_avx2})
  target_sources(tolvex_crypto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/keccak_x4_avx512.cc)
  set_source_files_properties(${_tolvex_crypto_avx2} PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/keccak_x4_avx512.cc
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mavx512f;-mavx512vl")
endif()
