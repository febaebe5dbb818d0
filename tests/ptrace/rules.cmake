# User programs of the register-set tests (progs/u_*.S).
include(${CMAKE_SOURCE_DIR}/cmake/mips-user-progs.cmake)
krevo_mips_user_programs(ptrace KREVO_PTRACE_PROGS)
