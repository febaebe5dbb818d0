# The library runs in kernel context on a board (it reads the current task's FCSR).
if(TARGET krevo_test_support)
  target_link_libraries(bench_ieee754 PRIVATE krevo_test_support)
endif()
target_include_directories(bench_ieee754 PRIVATE ${CMAKE_SOURCE_DIR}/arch/mips/math-emu)
