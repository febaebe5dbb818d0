# The benchmark runs kernel code on a board of the test environment, on the walk tests'
# steerable file system.
if(NOT TARGET krevo_test_support)
  message(FATAL_ERROR "bench_walk needs the test environment: configure with KREVO_TESTS=ON")
endif()
target_sources(bench_walk PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs/walk_fs.cc)
target_include_directories(bench_walk PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs)
target_link_libraries(bench_walk PRIVATE krevo_test_support)
