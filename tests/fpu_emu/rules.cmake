# User programs of the FP emulator tests, built for the board's processor with the
# machine's clang and linked at 0x00400000: assembly programs (progs/u_*.S), and the C
# computations of progs/fp_compute.c for MIPS32 with 32-bit and with either-width FP
# registers, and for MIPS32 release 2 (whose code moves register halves with mthc1 and
# mfhc1). The same C source built for the host is the reference.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
set(_fp_src ${CMAKE_CURRENT_LIST_DIR}/progs)
set(_fp_out ${CMAKE_CURRENT_BINARY_DIR}/fpu-emu-progs)
file(MAKE_DIRECTORY ${_fp_out})
file(WRITE ${_fp_out}/link.ld
"SECTIONS {
  . = 0x00400000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.sdata*) *(.got*) }
  .bss : { *(.bss*) *(.sbss*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
set(_fp_cflags --target=mipsel-unknown-elf -mhard-float -mno-abicalls -fno-pic -ffreestanding
    -fno-builtin -nostdinc -O2 -G0 -mno-gpopt -fno-math-errno -c)
set(_fp_elfs "")

add_custom_command(OUTPUT ${_fp_out}/crt0.o
  COMMAND ${KREVO_MIPS_CLANG} ${_fp_cflags} -march=mips32 -x assembler-with-cpp ${_fp_src}/crt0.S
          -o ${_fp_out}/crt0.o
  DEPENDS ${_fp_src}/crt0.S VERBATIM)

file(GLOB _fp_asm CONFIGURE_DEPENDS ${_fp_src}/u_*.S)
foreach(_src ${_fp_asm})
  get_filename_component(_name ${_src} NAME_WE)
  add_custom_command(OUTPUT ${_fp_out}/${_name}.elf
    COMMAND ${KREVO_MIPS_CLANG} ${_fp_cflags} -march=mips32 -x assembler-with-cpp ${_src}
            -o ${_fp_out}/${_name}.o
    COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_fp_out}/link.ld -e u_ds_slots
            ${_fp_out}/${_name}.o -o ${_fp_out}/${_name}.elf
    DEPENDS ${_src} VERBATIM)
  list(APPEND _fp_elfs ${_fp_out}/${_name}.elf)
endforeach()

foreach(_variant "fp32;-march=mips32;-mfp32" "fpxx;-march=mips32;-mfpxx" "r2;-march=mips32r2;-mfp32")
  list(GET _variant 0 _tag)
  list(SUBLIST _variant 1 -1 _arch)
  set(_elf ${_fp_out}/fp_compute-${_tag}.elf)
  add_custom_command(OUTPUT ${_elf}
    COMMAND ${KREVO_MIPS_CLANG} ${_fp_cflags} ${_arch} -x c -std=c11 ${_fp_src}/fp_compute.c
            -o ${_fp_out}/fp_compute-${_tag}.o
    COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_fp_out}/link.ld -e __start
            ${_fp_out}/crt0.o ${_fp_out}/fp_compute-${_tag}.o -o ${_elf}
    DEPENDS ${_fp_src}/fp_compute.c ${_fp_out}/crt0.o VERBATIM)
  list(APPEND _fp_elfs ${_elf})
endforeach()

add_custom_target(fpu_emu_test_programs DEPENDS ${_fp_elfs})
add_dependencies(${KREVO_TEST_TARGET} fpu_emu_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_FPU_EMU_PROGS="${_fp_out}")
# The host reference: IEEE arithmetic on SSE2 (never x87), no contraction into fused
# operations, the rounding mode honoured.
target_sources(${KREVO_TEST_TARGET} PRIVATE ${_fp_src}/fp_compute.c)
set_source_files_properties(${_fp_src}/fp_compute.c PROPERTIES
  COMPILE_DEFINITIONS KREVO_NATIVE=1
  COMPILE_OPTIONS "-msse2;-mfpmath=sse;-ffp-contract=off;-fno-math-errno;-frounding-math;-fno-sanitize=all")
# The static busybox of Debian's mipsel port (the processor tests fetch it as well).
add_custom_command(OUTPUT ${_fp_out}/busybox.stamp
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/cpu/fetch-busybox.sh ${_fp_out}
  VERBATIM)
add_custom_target(fpu_emu_busybox DEPENDS ${_fp_out}/busybox.stamp)
add_dependencies(${KREVO_TEST_TARGET} fpu_emu_busybox)
