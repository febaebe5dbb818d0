# The benchmark runs kernel code on a board of the test environment.
if(NOT TARGET krevo_test_support)
  message(FATAL_ERROR "bench_kernfs needs the test environment: configure with KREVO_TESTS=ON")
endif()
target_link_libraries(bench_kernfs PRIVATE krevo_test_support)
