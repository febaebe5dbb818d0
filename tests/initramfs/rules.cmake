# The unpacker's reference archives, made with cpio and the standard compressors.
set(_irf_fix ${CMAKE_BINARY_DIR}/tests/initramfs/archives)
add_custom_command(
  OUTPUT ${_irf_fix}/stamp
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make_archives.sh ${_irf_fix}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_archives.sh
  COMMENT "Making the initramfs reference archives"
  VERBATIM)
add_custom_target(initramfs_archives DEPENDS ${_irf_fix}/stamp)
add_dependencies(${KREVO_TEST_TARGET} initramfs_archives initramfs_archive)
target_compile_definitions(${KREVO_TEST_TARGET} PRIVATE KREVO_IRF_ARCHIVES="${_irf_fix}"
  KREVO_IRF_BUILT="${KREVO_IRF_FILE}" KREVO_IRF_LIST="${CMAKE_BINARY_DIR}/usr/initramfs.list")
