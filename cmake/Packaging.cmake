# What an integrator takes from an install: the versioned library, the CMake
# package (Kelbra::kelbra and Kelbra::kelbra_cxx), kelbra.pc, and the CPack packages built from them.
# Install rules without a component of their own fall into the component that
# the top-level list sets around each folder: "kelbra" (library and headers),
# "drivers" (the emulated encoder and the stand-in drivers built on it) and
# "cli" (the command-line tool, which also links the emulator's controls).
include(CMakePackageConfigHelpers)

if(NOT WIN32)
  # libkelbra.so.1: the number moves only when the C ABI breaks. $ORIGIN lets
  # the installed library find the drivers installed beside it in any prefix.
  set_target_properties(kelbra PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                          INSTALL_RPATH "$ORIGIN")
endif()

set(kelbra_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kelbra)
install(EXPORT KelbraTargets NAMESPACE Kelbra:: DESTINATION ${kelbra_cmake_dir} COMPONENT kelbra)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KelbraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KelbraConfig.cmake INSTALL_DESTINATION ${kelbra_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelbraConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelbraConfig.cmake ${PROJECT_BINARY_DIR}/KelbraConfigVersion.cmake
        DESTINATION ${kelbra_cmake_dir} COMPONENT kelbra)

file(RELATIVE_PATH KELBRA_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KELBRA_PC_PREFIX_FROM_PCDIR "${KELBRA_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelbra.pc.in ${PROJECT_BINARY_DIR}/kelbra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelbra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT kelbra)

# ---- CPack: Debian packages natively, one zip from the Windows build -------
set(CPACK_PACKAGE_NAME kelbra)
set(CPACK_PACKAGE_VENDOR "Kelbra project")
set(CPACK_PACKAGE_CONTACT "Kelbra maintainers <maintainers@kelbra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # Everything in one zip: Kelbra.dll, its import library and .def, the header,
  # the stand-in drivers and the CLI.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME kelbra-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL kelbra drivers cli)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_KELBRA_PACKAGE_NAME kelbra)
  set(CPACK_DEBIAN_DRIVERS_PACKAGE_NAME kelbra-emulator)
  set(CPACK_DEBIAN_CLI_PACKAGE_NAME kelbra-cli)
  # The library needs some libd12.so and libd12c.so at load time, but not
  # ours: a desk with its own drivers installs only the library. Any package
  # of drivers provides kelbra-drivers.
  set(CPACK_DEBIAN_KELBRA_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  set(CPACK_DEBIAN_KELBRA_PACKAGE_RECOMMENDS "kelbra-drivers")
  set(CPACK_DEBIAN_DRIVERS_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  set(CPACK_DEBIAN_DRIVERS_PACKAGE_PROVIDES "kelbra-drivers")
  set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS
      "kelbra (= ${PROJECT_VERSION}), kelbra-emulator (= ${PROJECT_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12)")
  set(CPACK_DEBIAN_KELBRA_DESCRIPTION "The C library, its headers, and the CMake and pkg-config files.")
  set(CPACK_DEBIAN_CLI_DESCRIPTION
      "The kelbra command-line tool: issues, reads and explains cards; drives the emulated encoder.")
  set(CPACK_DEBIAN_DRIVERS_DESCRIPTION "Emulated D12 and D12C card encoders: stand-in drivers libd12.so and \
libd12c.so that run the encoder in software, for desks and tests without hardware.")
endif()
include(CPack)
