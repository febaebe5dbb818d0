# Reference fixtures made with the standard compression tools, into the build directory.
set(_fixdir ${CMAKE_BINARY_DIR}/tests/lib_decompress/fixtures)
add_custom_command(
  OUTPUT ${_fixdir}/stamp
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.sh ${_fixdir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.sh
  COMMENT "Making the decompressor fixtures")
add_custom_target(lib_decompress_fixtures DEPENDS ${_fixdir}/stamp)
add_dependencies(${KREVO_TEST_TARGET} lib_decompress_fixtures)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_FIXTURES="${_fixdir}")

# Classic LZMA streams of counting texts of several lengths, for the truncation tests:
# enough of them that the range coder ends both with and without a last byte to shift in.
set(_cutdir ${_fixdir}/cut)
set(_cut_lengths "1 2 3 5 8 13 21 34 55 89 144 233 377 610 987 1597 2584 4181")
add_custom_command(
  OUTPUT ${_cutdir}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_cutdir}
  COMMAND bash -c "set -e; cd '${_cutdir}'; for n in ${_cut_lengths}; do seq 1 $n > seq$n; xz --format=lzma -6 -c seq$n > seq$n.lzma; done; touch stamp"
  DEPENDS ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Making the LZMA truncation fixtures"
  VERBATIM)
add_custom_target(lib_decompress_cut_fixtures DEPENDS ${_cutdir}/stamp)
add_dependencies(${KREVO_TEST_TARGET} lib_decompress_cut_fixtures)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_CUT_LENGTHS="${_cut_lengths}")
