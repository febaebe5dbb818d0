# The scheduler benchmark makes its kernel threads with the scheduler tests' support.
target_include_directories(bench_sched PRIVATE ${CMAKE_SOURCE_DIR}/tests/sched)
target_link_libraries(bench_sched PRIVATE krevo_test_support)
