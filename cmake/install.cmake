# What `cmake --install` puts in the prefix: the shared library with its
# soname links, the public header and the record helpers every C host uses
# beside it (<kestrane/kestrane_records.h>), a pkg-config file and a CMake
# package whose target is Kestrane::kestrane.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrane)

install(TARGETS kestrane EXPORT KestraneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrane/kestrane.h ${PROJECT_SOURCE_DIR}/examples/kestrane_records.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrane)

install(EXPORT KestraneTargets NAMESPACE Kestrane:: FILE KestraneTargets.cmake DESTINATION ${KESTRANE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestraneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestraneConfig.cmake INSTALL_DESTINATION ${KESTRANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestraneConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestraneConfig.cmake ${PROJECT_BINARY_DIR}/KestraneConfigVersion.cmake
  DESTINATION ${KESTRANE_CMAKE_DIR})

# The prefix is taken from the pkg-config file's own place, so a prefix
# chosen at install time (cmake --install --prefix) still works. Programs
# linked through it carry the library's directory as their run path, so they
# start without LD_LIBRARY_PATH; find_package(Kestrane) users get the same
# from CMake's build-tree run path.
file(RELATIVE_PATH KESTRANE_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrane.pc.in ${PROJECT_BINARY_DIR}/kestrane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
