# User programs of the emulation tests (progs/u_*.S).
include(${CMAKE_SOURCE_DIR}/cmake/mips-user-progs.cmake)
krevo_mips_user_programs(emul KREVO_EMUL_PROGS)
