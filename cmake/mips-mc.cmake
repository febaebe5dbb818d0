# Reference MIPS words for tests: listings assembled with llvm-mc at build time and kept
# as constant words in a generated header (through mips-words.cmake).
#
#   krevo_mips_listing(VAR name source triple cpu [mattr])
#     assembles `source` for triple/cpu (and the optional -mattr list) and sets VAR to
#     "name=<binary of its .text>", an entry for krevo_mips_words_header.
#   krevo_mips_words_header(target header namespace DEPENDS files... BLOBS entries...)
#     writes `header` (under the build's generated/ directory) with one u32 array per
#     entry, and makes `target` depend on it and see it.
find_program(KREVO_LLVM_MC NAMES llvm-mc llvm-mc-14 REQUIRED)
find_program(KREVO_MIPS_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)

function(krevo_mips_listing var name source triple cpu)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/mips-listings)
  file(MAKE_DIRECTORY ${out})
  set(attr "")
  if(ARGC GREATER 5)
    set(attr "-mattr=${ARGV5}")
  endif()
  add_custom_command(OUTPUT ${out}/${name}.bin
    COMMAND ${KREVO_LLVM_MC} -triple=${triple} -mcpu=${cpu} ${attr} -filetype=obj
            ${source} -o ${out}/${name}.o
    COMMAND ${KREVO_MIPS_OBJCOPY} -O binary -j .text ${out}/${name}.o ${out}/${name}.bin
    DEPENDS ${source} VERBATIM)
  set(${var} "${name}=${out}/${name}.bin" PARENT_SCOPE)
endfunction()

function(krevo_mips_words_header target header namespace)
  cmake_parse_arguments(ARG "" "" "DEPENDS;BLOBS" ${ARGN})
  set(hdr ${CMAKE_BINARY_DIR}/generated/${header})
  get_filename_component(dir ${hdr} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  set(bins "")
  foreach(b ${ARG_BLOBS})
    string(REPLACE "=" ";" parts "${b}")
    list(GET parts 1 f)
    list(APPEND bins ${f})
  endforeach()
  add_custom_command(OUTPUT ${hdr}
    COMMAND ${CMAKE_COMMAND} -DOUT=${hdr} -DNAMESPACE=${namespace} "-DBLOBS=${ARG_BLOBS}"
            -P ${CMAKE_SOURCE_DIR}/cmake/mips-words.cmake
    DEPENDS ${bins} ${ARG_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/mips-words.cmake VERBATIM)
  string(MAKE_C_IDENTIFIER "${target}_${header}" tgt)
  add_custom_target(${tgt} DEPENDS ${hdr})
  add_dependencies(${target} ${tgt})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
