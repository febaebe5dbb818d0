# The benchmark's kernels, built for the board's processor with the machine's clang and
# for the host (the native reference).
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
set(_bi_out ${CMAKE_CURRENT_BINARY_DIR}/interp-progs)
file(MAKE_DIRECTORY ${_bi_out})
file(WRITE ${_bi_out}/link.ld
"SECTIONS {
  . = 0x00400000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.sdata*) *(.got*) }
  .bss : { *(.bss*) *(.sbss*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
add_custom_command(OUTPUT ${_bi_out}/interp_kernels.elf
  COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
          -ffreestanding -fno-builtin -nostdinc -O2 -G0 -mno-gpopt -c
          ${CMAKE_CURRENT_SOURCE_DIR}/interp_kernels.c -o ${_bi_out}/interp_kernels.o
  COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_bi_out}/link.ld -e __start
          ${_bi_out}/interp_kernels.o -o ${_bi_out}/interp_kernels.elf
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/interp_kernels.c VERBATIM)
add_custom_target(bench_interp_programs DEPENDS ${_bi_out}/interp_kernels.elf)
add_dependencies(bench_interp bench_interp_programs)
target_sources(bench_interp PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/interp_kernels.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/interp_kernels.c PROPERTIES
  COMPILE_DEFINITIONS KREVO_NATIVE=1 COMPILE_OPTIONS "-O2")
target_compile_definitions(bench_interp PRIVATE KREVO_INTERP_PROG="${_bi_out}/interp_kernels.elf")
