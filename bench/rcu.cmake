# The RCU benchmark runs on the RCU tests' board.
target_include_directories(bench_rcu PRIVATE ${CMAKE_SOURCE_DIR}/tests/rcu ${CMAKE_SOURCE_DIR}/tests/sched)
target_link_libraries(bench_rcu PRIVATE krevo_test_support)
