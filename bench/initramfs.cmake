# The unpacker benchmark runs on the initramfs tests' board (the first root mounted as
# process 1's root) and unpacks the built-in archive; the host's xz and cpio are its
# reference.
if(NOT TARGET krevo_test_support)
  message(FATAL_ERROR "bench_initramfs needs the test environment: configure with KREVO_TESTS=ON")
endif()
target_link_libraries(bench_initramfs PRIVATE krevo_test_support)
target_sources(bench_initramfs PRIVATE ${CMAKE_SOURCE_DIR}/tests/initramfs/irf_board.cc)
target_include_directories(bench_initramfs PRIVATE ${CMAKE_SOURCE_DIR}/tests/initramfs)
add_dependencies(bench_initramfs initramfs_archive)
target_compile_definitions(bench_initramfs PRIVATE KREVO_IRF_BUILT="${KREVO_IRF_FILE}"
  KREVO_IRF_ARCHIVES="${CMAKE_BINARY_DIR}/tests/initramfs/archives")
