# The fault tests' board, support and user program.
target_sources(bench_fault PRIVATE ${CMAKE_SOURCE_DIR}/tests/mm_area/area_board.cc)
target_include_directories(bench_fault PRIVATE ${CMAKE_SOURCE_DIR}/tests/mm_area ${CMAKE_SOURCE_DIR}/tests/mm_fault)
add_dependencies(bench_fault mm_fault_test_programs)
target_compile_definitions(bench_fault PRIVATE KREVO_MM_FAULT_PROGS="${CMAKE_BINARY_DIR}/tests/mm_fault-progs")
target_link_libraries(bench_fault PRIVATE krevo_test_support)
