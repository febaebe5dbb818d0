# The real-time and deadline benchmark makes its kernel threads with the scheduler tests' support.
target_include_directories(bench_rt_dl PRIVATE ${CMAKE_SOURCE_DIR}/tests/sched)
target_link_libraries(bench_rt_dl PRIVATE krevo_test_support)
