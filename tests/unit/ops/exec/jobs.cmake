tolvex_add_unit_test(job_manager_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_manager_test.cc DEPS tolvex_jobs)
tolvex_add_unit_test(job_methods_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_methods_test.cc DEPS tolvex_job_methods)
