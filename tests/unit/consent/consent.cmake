tolvex_add_unit_test(consent_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/consent_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_mode_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_gate_test.cc
  DEPS tolvex_consent)

tolvex_add_unit_test(admin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_test.cc DEPS tolvex_admin)
target_compile_definitions(admin_test PRIVATE TOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# tests/e2e/test_admin.py drives this probe: the agent's sessions, each
# derived by an independent administrator side and checked with its code.
add_executable(admin_probe ${PROJECT_SOURCE_DIR}/tests/tools/admin_probe.cc)
target_link_libraries(admin_probe PRIVATE tolvex_admin)
set_target_properties(admin_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
