# The address-space tests' user programs (C, freestanding) for the board's processor.
include(${CMAKE_SOURCE_DIR}/cmake/mips-user-progs.cmake)
krevo_mips_user_programs(mm_area KREVO_MM_AREA_PROGS)
