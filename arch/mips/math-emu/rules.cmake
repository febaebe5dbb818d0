# The floating-point emulator and its IEEE 754 library work in integer arithmetic only:
# their files are built so that the compiler cannot use x87 or SSE registers. A stray
# floating-point type then becomes a call to a compiler helper (__adddf3 and its kin),
# which the test `math_emu_no_fp_helpers` looks for in their objects.
file(GLOB _math_emu_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
set_source_files_properties(${_math_emu_srcs} TARGET_DIRECTORY krevo_arch
  PROPERTIES COMPILE_OPTIONS -mgeneral-regs-only)
