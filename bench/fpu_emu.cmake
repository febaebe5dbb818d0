# The emulator runs user code on a board through the kernel's entry (the FP tests' harness).
if(TARGET krevo_test_support)
  target_link_libraries(bench_fpu_emu PRIVATE krevo_test_support)
endif()
target_include_directories(bench_fpu_emu PRIVATE ${CMAKE_SOURCE_DIR}/tests/fpu_emu)
target_compile_definitions(bench_fpu_emu PRIVATE KREVO_FPU_EMU_PROGS="")
