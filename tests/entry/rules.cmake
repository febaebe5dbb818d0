# User programs of the entry tests, built for the board's processor with the machine's
# clang and linked at 0x00400000.
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
set(_entry_out ${CMAKE_CURRENT_BINARY_DIR}/entry-progs)
file(MAKE_DIRECTORY ${_entry_out})
file(WRITE ${_entry_out}/link.ld
"SECTIONS {
  . = 0x00400000;
  .text : { *(.text.start) *(.text*) }
  .data : { *(.data*) *(.bss*) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
file(GLOB _entry_progs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/progs/u_*.S)
set(_entry_elfs "")
foreach(_src ${_entry_progs})
  get_filename_component(_name ${_src} NAME_WE)
  add_custom_command(OUTPUT ${_entry_out}/${_name}.elf
    COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
            -c -x assembler-with-cpp ${_src} -o ${_entry_out}/${_name}.o
    COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${_entry_out}/link.ld -e __start
            ${_entry_out}/${_name}.o -o ${_entry_out}/${_name}.elf
    DEPENDS ${_src} VERBATIM)
  list(APPEND _entry_elfs ${_entry_out}/${_name}.elf)
endforeach()
add_custom_target(entry_test_programs DEPENDS ${_entry_elfs})
add_dependencies(${KREVO_TEST_TARGET} entry_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_ENTRY_PROGS="${_entry_out}")
