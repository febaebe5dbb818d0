# The exec benchmark runs busybox on the processes board of the busybox tests.
if(NOT TARGET krevo_test_support)
  message(FATAL_ERROR "bench_exec needs the test environment: configure with KREVO_TESTS=ON")
endif()
target_sources(bench_exec PRIVATE ${CMAKE_SOURCE_DIR}/tests/busybox/process_board.cc ${CMAKE_SOURCE_DIR}/tests/fs/mem_fs.cc)
target_include_directories(bench_exec PRIVATE ${CMAKE_SOURCE_DIR}/tests/busybox ${CMAKE_SOURCE_DIR}/tests/fs)
target_link_libraries(bench_exec PRIVATE krevo_test_support)
add_dependencies(bench_exec cpu_busybox)
target_compile_definitions(bench_exec PRIVATE KREVO_CPU_PROGS="${CMAKE_BINARY_DIR}/tests/cpu-progs")
