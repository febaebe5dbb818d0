# The scheduling calls are made by the entry tests' user program.
add_dependencies(${KREVO_TEST_TARGET} entry_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_ENTRY_PROGS="${CMAKE_CURRENT_BINARY_DIR}/entry-progs")
