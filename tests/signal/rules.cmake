# User programs of the signal-frame tests (progs/u_*.S).
include(${CMAKE_SOURCE_DIR}/cmake/mips-user-progs.cmake)
krevo_mips_user_programs(signal KREVO_SIGNAL_PROGS)
