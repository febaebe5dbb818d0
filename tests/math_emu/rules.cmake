# The host reference is IEEE arithmetic in SSE2 registers, never x87, with no contraction
# and no folding across rounding-mode changes.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/host_ref.cc PROPERTIES
  COMPILE_OPTIONS "-msse2;-mfpmath=sse;-ffp-contract=off;-frounding-math")

# The 64-bit integer conversion vectors come from a 64-bit host program.
set(_ref64_gen ${CMAKE_CURRENT_BINARY_DIR}/gen_ref64)
set(_ref64_bin ${CMAKE_CURRENT_BINARY_DIR}/ref64.bin)
add_custom_command(OUTPUT ${_ref64_bin}
  COMMAND ${CMAKE_CXX_COMPILER} -m64 -O1 -msse2 -mfpmath=sse -ffp-contract=off -frounding-math
          -I${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/gen_ref64.cpp -o ${_ref64_gen}
  COMMAND ${_ref64_gen} ${_ref64_bin}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_ref64.cpp ${CMAKE_CURRENT_LIST_DIR}/ref64.h VERBATIM)
add_custom_target(math_emu_ref64 DEPENDS ${_ref64_bin})
add_dependencies(${KREVO_TEST_TARGET} math_emu_ref64)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_REF64="${_ref64_bin}")
target_include_directories(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/arch/mips/math-emu)

# The emulator's objects call no compiler floating-point helper.
add_test(NAME math_emu_no_fp_helpers
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_soft_fp.py $<TARGET_OBJECTS:krevo_arch>
  COMMAND_EXPAND_LISTS)
