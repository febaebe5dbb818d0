# User programs of the emulation tests, built for the board's processor with the machine's
# clang and linked at 0x00400000.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
set(_emul_out ${CMAKE_CURRENT_BINARY_DIR}/emul-progs)
file(MAKE_DIRECTORY ${_emul_out})
file(WRITE ${_emul_out}/link.ld
"SECTIONS {
  . = 0x00400000;
  .text : { *(.text.start) *(.text*) }
  .data : { *(.data*) *(.bss*) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
file(GLOB _emul_progs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/progs/u_*.S)
set(_emul_elfs "")
foreach(_src ${_emul_progs})
  get_filename_component(_name ${_src} NAME_WE)
  add_custom_command(OUTPUT ${_emul_out}/${_name}.elf
    COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
            -c -x assembler-with-cpp ${_src} -o ${_emul_out}/${_name}.o
    COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_emul_out}/link.ld -e __start
            ${_emul_out}/${_name}.o -o ${_emul_out}/${_name}.elf
    DEPENDS ${_src} VERBATIM)
  list(APPEND _emul_elfs ${_emul_out}/${_name}.elf)
endforeach()
add_custom_target(emul_test_programs DEPENDS ${_emul_elfs})
add_dependencies(${KREVO_TEST_TARGET} emul_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_EMUL_PROGS="${_emul_out}")
