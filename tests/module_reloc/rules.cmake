# The relocatable objects the tests relocate, made with the MIPS compiler as modules are.
set(_objdir ${CMAKE_BINARY_DIR}/tests/module_reloc)
set(_mips_flags --target=mipsel-unknown-elf -fno-pic -mno-abicalls -G0)
add_custom_command(
  OUTPUT ${_objdir}/reloc_module.o ${_objdir}/reloc_asm.o
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_objdir}
  COMMAND clang ${_mips_flags} -O2 -c ${CMAKE_CURRENT_LIST_DIR}/reloc_module.c -o ${_objdir}/reloc_module.o
  COMMAND clang ${_mips_flags} -march=mips32r6 -c ${CMAKE_CURRENT_LIST_DIR}/reloc_asm.S -o ${_objdir}/reloc_asm.o
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/reloc_module.c ${CMAKE_CURRENT_LIST_DIR}/reloc_asm.S
  COMMENT "Compiling the relocation test objects"
  VERBATIM)
add_custom_target(module_reloc_objects DEPENDS ${_objdir}/reloc_module.o ${_objdir}/reloc_asm.o)
add_dependencies(${KREVO_TEST_TARGET} module_reloc_objects)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_RELOC_OBJDIR="${_objdir}")
