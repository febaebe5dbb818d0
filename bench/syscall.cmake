# The user program is the entry tests' (tests/entry/progs/u_sys.S).
if(NOT TARGET entry_test_programs)
  message(FATAL_ERROR "bench_syscall needs the entry tests' programs: configure with KREVO_TESTS=ON")
endif()
add_dependencies(bench_syscall entry_test_programs)
target_compile_definitions(bench_syscall PRIVATE KREVO_ENTRY_PROGS="${CMAKE_BINARY_DIR}/tests/entry-progs")
target_link_libraries(bench_syscall PRIVATE krevo_test_support)
