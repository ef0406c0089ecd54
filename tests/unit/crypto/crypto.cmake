tolvex_add_unit_test(crypto_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sha3_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem_poly_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem768_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256_test.cc
  DEPS tolvex_crypto)
target_compile_definitions(crypto_test PRIVATE TOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
