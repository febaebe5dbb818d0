# The exec tests run on the file tests' board and test file system. Their MIPS program,
# built with the machine's clang for the board's processor and linked by ld.lld's own
# layout (so that it keeps its stack and ABI-flags headers), dumps its initial stack.
target_sources(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs/fs_board.cc ${CMAKE_SOURCE_DIR}/tests/fs/walk_fs.cc)
target_include_directories(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs)
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(KREVO_LLVM_READELF NAMES llvm-readelf llvm-readelf-14 REQUIRED)
find_program(KREVO_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
set(_exec_src ${CMAKE_CURRENT_LIST_DIR}/progs)
set(_exec_out ${CMAKE_CURRENT_BINARY_DIR}/exec-progs)
file(MAKE_DIRECTORY ${_exec_out})
add_custom_command(OUTPUT ${_exec_out}/u_stack.elf
  COMMAND ${KREVO_MIPS_CLANG} --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic
          -ffreestanding -fno-builtin -nostdinc -O2 -G0 -mno-gpopt -c -x c ${_exec_src}/u_stack.c
          -o ${_exec_out}/u_stack.o
  COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -e __start ${_exec_out}/u_stack.o -o ${_exec_out}/u_stack.elf
  DEPENDS ${_exec_src}/u_stack.c VERBATIM)
add_custom_target(exec_test_programs DEPENDS ${_exec_out}/u_stack.elf)
add_dependencies(${KREVO_TEST_TARGET} exec_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_EXEC_PROGS="${_exec_out}"
  KREVO_LLVM_READELF="${KREVO_LLVM_READELF}" KREVO_LLVM_NM="${KREVO_LLVM_NM}")
