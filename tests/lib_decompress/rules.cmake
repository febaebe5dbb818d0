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
