# The high-resolution timers run in kernel context on a board: link the test environment.
if(TARGET krevo_test_support)
  target_link_libraries(bench_hrtimer PRIVATE krevo_test_support)
endif()
