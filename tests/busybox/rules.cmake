# Debian's static busybox (the processor tests fetch it) run as processes on the memory
# file system of the file tests.
target_sources(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs/mem_fs.cc)
target_include_directories(${KREVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs)
add_dependencies(${KREVO_TEST_TARGET} cpu_busybox)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_CPU_PROGS="${CMAKE_BINARY_DIR}/tests/cpu-progs")
# Small freestanding programs for the board's processor, run as processes: progs/u_*.c
# each started by progs/crt0.S, linked by ld.lld's own layout (each segment on pages of
# its own, so the text keeps execute).
find_program(KREVO_MIPS_CLANG NAMES clang clang-14 REQUIRED)
find_program(KREVO_MIPS_LLD NAMES ld.lld ld.lld-14 REQUIRED)
set(_proc_src ${CMAKE_CURRENT_LIST_DIR}/progs)
set(_proc_out ${CMAKE_CURRENT_BINARY_DIR}/process-progs)
file(MAKE_DIRECTORY ${_proc_out})
set(_proc_flags --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic -c)
add_custom_command(OUTPUT ${_proc_out}/crt0.o
  COMMAND ${KREVO_MIPS_CLANG} ${_proc_flags} -x assembler-with-cpp ${_proc_src}/crt0.S -o ${_proc_out}/crt0.o
  DEPENDS ${_proc_src}/crt0.S VERBATIM)
file(GLOB _proc_progs CONFIGURE_DEPENDS ${_proc_src}/u_*.c)
set(_proc_elfs "")
foreach(_src ${_proc_progs})
  get_filename_component(_name ${_src} NAME_WE)
  add_custom_command(OUTPUT ${_proc_out}/${_name}.elf
    COMMAND ${KREVO_MIPS_CLANG} ${_proc_flags} -ffreestanding -fno-builtin -nostdinc -O2 -G0 -mno-gpopt
            -x c -std=c11 ${_src} -o ${_proc_out}/${_name}.o
    COMMAND ${KREVO_MIPS_LLD} -m elf32ltsmip -static -e __start ${_proc_out}/crt0.o ${_proc_out}/${_name}.o
            -o ${_proc_out}/${_name}.elf
    DEPENDS ${_src} ${_proc_out}/crt0.o VERBATIM)
  list(APPEND _proc_elfs ${_proc_out}/${_name}.elf)
endforeach()
add_custom_target(process_test_programs DEPENDS ${_proc_elfs})
add_dependencies(${KREVO_TEST_TARGET} process_test_programs)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_PROCESS_PROGS="${_proc_out}")
