# User programs of a test directory, built for the board's processor with the machine's
# clang and linked at 0x00400000: every progs/u_*.S and progs/u_*.c of the directory that
# includes this becomes <binary dir>/<name>-progs/u_*.elf, and the test program gets the
# output directory as the definition named by `define`. C programs are freestanding and
# start at the directory's progs/crt0.S, which calls their prog_main.
function(krevo_mips_user_programs name define)
  find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
  find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}-progs)
  set(src_dir ${CMAKE_CURRENT_LIST_DIR}/progs)
  file(MAKE_DIRECTORY ${out})
  file(WRITE ${out}/link.ld
"SECTIONS {
  . = 0x00400000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.sdata*) *(.got*) *(.bss*) *(.sbss*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.mdebug*) *(.comment) *(.gnu*) *(.note*) }
}
")
  set(flags --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic -c)
  set(cflags -ffreestanding -fno-builtin -nostdinc -O2 -G0 -mno-gpopt -x c -std=c11)
  file(GLOB progs CONFIGURE_DEPENDS ${src_dir}/u_*.S ${src_dir}/u_*.c)
  if(progs MATCHES "\\.c(;|$)")
    add_custom_command(OUTPUT ${out}/crt0.o
      COMMAND ${KREVO_MIPS_CLANG} ${flags} -x assembler-with-cpp ${src_dir}/crt0.S -o ${out}/crt0.o
      DEPENDS ${src_dir}/crt0.S VERBATIM)
  endif()
  set(elfs "")
  foreach(src ${progs})
    get_filename_component(prog ${src} NAME_WE)
    get_filename_component(ext ${src} EXT)
    if(ext STREQUAL ".S")
      set(lang -x assembler-with-cpp)
      set(objs ${out}/${prog}.o)
      set(deps ${src})
    else()
      set(lang ${cflags})
      set(objs ${out}/crt0.o ${out}/${prog}.o)
      set(deps ${src} ${out}/crt0.o)
    endif()
    add_custom_command(OUTPUT ${out}/${prog}.elf
      COMMAND ${KREVO_MIPS_CLANG} ${flags} ${lang} ${src} -o ${out}/${prog}.o
      COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -T ${out}/link.ld -e __start
              ${objs} -o ${out}/${prog}.elf
      DEPENDS ${deps} VERBATIM)
    list(APPEND elfs ${out}/${prog}.elf)
  endforeach()
  add_custom_target(${name}_test_programs DEPENDS ${elfs})
  add_dependencies(${KREVO_TEST_TARGET} ${name}_test_programs)
  target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE ${define}="${out}")
endfunction()
