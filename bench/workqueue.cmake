# The workqueue benchmark runs the workers with the workqueue tests' support.
target_include_directories(bench_workqueue PRIVATE ${CMAKE_SOURCE_DIR}/tests/workqueue ${CMAKE_SOURCE_DIR}/tests/task
                           ${CMAKE_SOURCE_DIR}/tests/sched)
target_link_libraries(bench_workqueue PRIVATE krevo_test_support)
