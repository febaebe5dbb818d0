# MIPS test programs for the processor model, built with the machine's clang for the
# board's processor. progs/k_* are kernel routines linked at 0x80100000 (KSEG0), progs/u_*
# user programs linked at 0x00400000; user C programs get progs/crt0.S as their start.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
set(_cpu_src ${CMAKE_CURRENT_LIST_DIR}/progs)
set(_cpu_out ${CMAKE_CURRENT_BINARY_DIR}/cpu-progs)
file(MAKE_DIRECTORY ${_cpu_out})
set(KREVO_MIPS_CFLAGS --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
    -ffreestanding -fno-builtin -nostdinc -O2 -G0 -mno-gpopt -c)

foreach(_base 0x80100000 0x00400000)
  file(WRITE ${_cpu_out}/link-${_base}.ld
"SECTIONS {
  . = ${_base};
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.sdata*) *(.got*) }
  .bss : { *(.bss*) *(.sbss*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
endforeach()

add_custom_command(OUTPUT ${_cpu_out}/crt0.o
  COMMAND ${KREVO_MIPS_CLANG} ${KREVO_MIPS_CFLAGS} -x assembler-with-cpp ${_cpu_src}/crt0.S -o ${_cpu_out}/crt0.o
  DEPENDS ${_cpu_src}/crt0.S VERBATIM)

file(GLOB _cpu_progs CONFIGURE_DEPENDS ${_cpu_src}/[ku]_*.S ${_cpu_src}/[ku]_*.c)
set(_cpu_elfs "")
foreach(_src ${_cpu_progs})
  get_filename_component(_name ${_src} NAME_WE)
  get_filename_component(_ext ${_src} EXT)
  if(_name MATCHES "^k_")
    set(_base 0x80100000)
  else()
    set(_base 0x00400000)
  endif()
  set(_objs ${_cpu_out}/${_name}.o)
  set(_deps ${_src})
  if(_ext STREQUAL ".S")
    set(_lang -x assembler-with-cpp)
  else()
    set(_lang -x c -std=c11)
    if(_name MATCHES "^u_")
      list(PREPEND _objs ${_cpu_out}/crt0.o)
      list(APPEND _deps ${_cpu_out}/crt0.o)
    endif()
  endif()
  add_custom_command(OUTPUT ${_cpu_out}/${_name}.elf
    COMMAND ${KREVO_MIPS_CLANG} ${KREVO_MIPS_CFLAGS} ${_lang} ${_src} -o ${_cpu_out}/${_name}.o
    COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_cpu_out}/link-${_base}.ld -e __start
            ${_objs} -o ${_cpu_out}/${_name}.elf
    DEPENDS ${_deps} VERBATIM)
  list(APPEND _cpu_elfs ${_cpu_out}/${_name}.elf)
endforeach()
add_custom_target(cpu_test_programs DEPENDS ${_cpu_elfs})
add_dependencies(${KREVO_TEST_TARGET} cpu_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_CPU_PROGS="${_cpu_out}")
# The same computations built for the host are the reference for the interpreted ones.
target_sources(${KREVO_TEST_TARGET} PRIVATE ${_cpu_src}/u_compute.c)
set_source_files_properties(${_cpu_src}/u_compute.c PROPERTIES COMPILE_DEFINITIONS KREVO_NATIVE=1)

# The static busybox of Debian's mipsel port, fetched into the build directory (never
# into the tree). Without it the test that decodes it fails and says why.
add_custom_command(OUTPUT ${_cpu_out}/busybox.stamp
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/fetch-busybox.sh ${_cpu_out}
  VERBATIM)
add_custom_target(cpu_busybox DEPENDS ${_cpu_out}/busybox.stamp)
add_dependencies(${KREVO_TEST_TARGET} cpu_busybox)
