tolvex_add_unit_test(fold_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fold_test.cc DEPS tolvex_diag)
tolvex_add_unit_test(console_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_test.cc DEPS tolvex_diag)
# Folding a line of 100,000 unmatched brackets takes milliseconds; a fold that
# searched each bracket's whole remaining line would run for minutes.
set_tests_properties(fold_test PROPERTIES TIMEOUT 60)
