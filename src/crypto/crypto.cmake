# SHA-3/SHAKE, ML-KEM-768 and SHA-256 of our own, HMAC/HKDF from mbedTLS.
tolvex_add_library(tolvex_crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keccak.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha3.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem_poly.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem_sample.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem768.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256_blocks.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256_stream.cc
  DEPS tolvex_base mbedcrypto)
