# User programs of a test directory, built for the board's processor with the machine's
# clang and linked at 0x00400000: every progs/u_*.S of the directory that includes this
# becomes <binary dir>/<name>-progs/u_*.elf, and the test program gets the output
# directory as the definition named by `define`.
function(krevo_mips_user_programs name define)
  find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
  find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}-progs)
  file(MAKE_DIRECTORY ${out})
  file(WRITE ${out}/link.ld
"SECTIONS {
  . = 0x00400000;
  .text : { *(.text.start) *(.text*) }
  .data : { *(.data*) *(.bss*) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
  file(GLOB progs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/progs/u_*.S)
  set(elfs "")
  foreach(src ${progs})
    get_filename_component(prog ${src} NAME_WE)
    add_custom_command(OUTPUT ${out}/${prog}.elf
      COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
              -c -x assembler-with-cpp ${src} -o ${out}/${prog}.o
      COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${out}/link.ld -e __start
              ${out}/${prog}.o -o ${out}/${prog}.elf
      DEPENDS ${src} VERBATIM)
    list(APPEND elfs ${out}/${prog}.elf)
  endforeach()
  add_custom_target(${name}_test_programs DEPENDS ${elfs})
  add_dependencies(${KREVO_TEST_TARGET} ${name}_test_programs)
  target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE ${define}="${out}")
endfunction()
