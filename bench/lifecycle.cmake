# The life-cycle benchmark runs kthreadd with the task tests' support.
target_include_directories(bench_lifecycle PRIVATE ${CMAKE_SOURCE_DIR}/tests/task ${CMAKE_SOURCE_DIR}/tests/sched)
target_link_libraries(bench_lifecycle PRIVATE krevo_test_support)
