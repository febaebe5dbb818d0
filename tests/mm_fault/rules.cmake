# The fault tests run on the address-space tests' board.
target_sources(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/mm_area/area_board.cc)
target_include_directories(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/mm_area)
include(${CMAKE_SOURCE_DIR}/cmake/mips-user-progs.cmake)
krevo_mips_user_programs(mm_fault KREVO_MM_FAULT_PROGS)
