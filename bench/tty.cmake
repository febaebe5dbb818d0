# The terminal benchmark runs kernel code on a board of the test environment, with the
# loopback driver of the terminal tests.
if(NOT TARGET krevo_test_support)
  message(FATAL_ERROR "bench_tty needs the test environment: configure with KREVO_TESTS=ON")
endif()
target_include_directories(bench_tty PRIVATE ${CMAKE_SOURCE_DIR}/tests/tty)
target_link_libraries(bench_tty PRIVATE krevo_test_support)
