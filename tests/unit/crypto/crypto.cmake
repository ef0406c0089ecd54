tolvex_add_unit_test(crypto_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sha3_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem_poly_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem768_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mlkem768_accumulated_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sha256_stream_test.cc
  DEPS tolvex_crypto)
target_compile_definitions(crypto_test PRIVATE TOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# tests/data/crypto/gen_mlkem768_vectors.mjs --roundtrip feeds random keys and
# randomness through this probe and decapsulates its answers with the
# reference implementations.
add_executable(mlkem_probe ${PROJECT_SOURCE_DIR}/tests/tools/mlkem_probe.cc)
target_link_libraries(mlkem_probe PRIVATE tolvex_crypto)
target_include_directories(mlkem_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_compile_definitions(mlkem_probe PRIVATE TOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(mlkem_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The differential check against @noble/post-quantum and mlkem (npm, node).
add_test(NAME mlkem_differential
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/tools/mlkem_differential.sh $<TARGET_FILE:mlkem_probe> 2000)
set_tests_properties(mlkem_differential PROPERTIES LABELS unit TIMEOUT 600)

# Secret independence of the encapsulation under valgrind's memcheck, on the
# vector and the portable code (tests/tools/mlkem_secret_probe.cc). Only in
# builds without sanitizers, which valgrind cannot run.
find_program(TOLVEX_VALGRIND valgrind)
if(TOLVEX_VALGRIND AND NOT TOLVEX_ASAN AND NOT TOLVEX_TSAN AND EXISTS /usr/include/valgrind/memcheck.h)
  add_executable(mlkem_secret_probe ${PROJECT_SOURCE_DIR}/tests/tools/mlkem_secret_probe.cc)
  target_link_libraries(mlkem_secret_probe PRIVATE tolvex_crypto)
  foreach(_path IN ITEMS vector portable)
    add_test(NAME mlkem_secret_independence_${_path}
             COMMAND ${TOLVEX_VALGRIND} -q --error-exitcode=9 $<TARGET_FILE:mlkem_secret_probe>
                     ${PROJECT_SOURCE_DIR}/tests/data/admin-test-key/mlkem-public.bin ${_path})
    set_tests_properties(mlkem_secret_independence_${_path} PROPERTIES LABELS unit TIMEOUT 300)
  endforeach()
endif()
