# User programs of the entry tests (progs/u_*.S).
include(${CMAKE_SOURCE_DIR}/cmake/mips-user-progs.cmake)
krevo_mips_user_programs(entry KREVO_ENTRY_PROGS)
