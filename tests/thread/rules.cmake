# MIPS code of the thread tests, built with the machine's clang for the board's processor:
# functions whose prologues the unwinder analyses (linked at 0x80100000, KSEG0), and small
# programs built for each FP ABI (and the 2008 NaN encoding), linked by ld.lld's own
# layout so that they keep their ABI-flags segment.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(KREVO_LLVM_READELF NAMES llvm-readelf llvm-readelf-14 REQUIRED)
find_program(KREVO_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_program(KREVO_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
set(_thread_src ${CMAKE_CURRENT_LIST_DIR}/progs)
set(_thread_out ${CMAKE_CURRENT_BINARY_DIR}/thread-progs)
file(MAKE_DIRECTORY ${_thread_out})
set(_thread_cflags --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
    -ffreestanding -fno-builtin -nostdinc -O2 -G0 -mno-gpopt -fomit-frame-pointer -c)
file(WRITE ${_thread_out}/link-frames.ld
"SECTIONS {
  . = 0x80100000;
  .text : { *(.text*) }
  .data : { *(.data*) *(.bss*) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
add_custom_command(OUTPUT ${_thread_out}/k_frames.elf
  COMMAND ${KREVO_MIPS_CLANG} ${_thread_cflags} -x c ${_thread_src}/k_frames.c -o ${_thread_out}/k_frames.o
  COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_thread_out}/link-frames.ld -e framed
          ${_thread_out}/k_frames.o -o ${_thread_out}/k_frames.elf
  DEPENDS ${_thread_src}/k_frames.c VERBATIM)
set(_thread_elfs ${_thread_out}/k_frames.elf)
foreach(_abi fp32 fpxx fp64 soft-float nan2008)
  if(_abi STREQUAL "nan2008")
    set(_flags -mfpxx -mnan=2008)
  else()
    set(_flags -m${_abi})
  endif()
  add_custom_command(OUTPUT ${_thread_out}/u_${_abi}.elf
    COMMAND ${KREVO_MIPS_CLANG} ${_thread_cflags} ${_flags} -x c ${_thread_src}/u_fp.c -o ${_thread_out}/u_${_abi}.o
    COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -e __start ${_thread_out}/u_${_abi}.o -o ${_thread_out}/u_${_abi}.elf
    DEPENDS ${_thread_src}/u_fp.c VERBATIM)
  list(APPEND _thread_elfs ${_thread_out}/u_${_abi}.elf)
endforeach()
add_custom_target(thread_test_programs DEPENDS ${_thread_elfs})
add_dependencies(${KREVO_TEST_TARGET} thread_test_programs cpu_busybox)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE
  KREVO_THREAD_PROGS="${_thread_out}" KREVO_CPU_PROGS="${CMAKE_CURRENT_BINARY_DIR}/cpu-progs"
  KREVO_LLVM_READELF="${KREVO_LLVM_READELF}" KREVO_LLVM_NM="${KREVO_LLVM_NM}"
  KREVO_LLVM_OBJDUMP="${KREVO_LLVM_OBJDUMP}")
