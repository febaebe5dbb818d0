# The benchmark runs kernel code on a board of the test environment.
if(NOT TARGET krevo_test_support)
  message(FATAL_ERROR "bench_pipe needs the test environment: configure with KREVO_TESTS=ON")
endif()
target_link_libraries(bench_pipe PRIVATE krevo_test_support)
# The stream between the processors runs on the file tests' board.
target_sources(bench_pipe PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs/fs_board.cc)
target_include_directories(bench_pipe PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs)
