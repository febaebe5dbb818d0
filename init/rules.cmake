# The built-in initial RAM file system, made by the build (never kept in the tree) and
# assembled into the image; the image is linked again whenever the archive changes.
set(KREVO_IRF_MTIME 1577836800 CACHE STRING "Modification time of every entry of the built-in archive")
set(_irf_dir ${CMAKE_BINARY_DIR}/usr)
set(KREVO_IRF_FILE ${_irf_dir}/initramfs_data.cpio.xz)
add_custom_command(
  OUTPUT ${KREVO_IRF_FILE}
  COMMAND sh ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh ${CMAKE_SOURCE_DIR} ${_irf_dir} ${KREVO_IRF_MTIME}
  DEPENDS ${CMAKE_SOURCE_DIR}/usr/init ${CMAKE_SOURCE_DIR}/usr/initramfs.list
          ${CMAKE_SOURCE_DIR}/tools/mkcpio.py ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.sh
          ${CMAKE_SOURCE_DIR}/tests/cpu/fetch-busybox.sh
  COMMENT "Making the built-in initial RAM file system"
  VERBATIM)
add_custom_target(initramfs_archive DEPENDS ${KREVO_IRF_FILE})
add_dependencies(krevo_init initramfs_archive)
set_source_files_properties(${CMAKE_SOURCE_DIR}/init/initramfs_data.S PROPERTIES
  OBJECT_DEPENDS ${KREVO_IRF_FILE}
  COMPILE_DEFINITIONS KREVO_IRF_FILE="${KREVO_IRF_FILE}")
