# The user program is the TLB handler tests' (tests/tlbex/progs/u_touch.S), built with them.
add_dependencies(bench_tlb tlbex_test_programs)
target_compile_definitions(bench_tlb PRIVATE KREVO_TLBEX_PROGS="${CMAKE_BINARY_DIR}/tests/tlbex-progs")
target_link_libraries(bench_tlb PRIVATE krevo_test_support)
