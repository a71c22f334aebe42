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
install(EXPORT KelbraTargets NAMESPACE Kelbra:: DESTINATION ${kelbra_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KelbraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KelbraConfig.cmake INSTALL_DESTINATION ${kelbra_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelbraConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelbraConfig.cmake ${PROJECT_BINARY_DIR}/KelbraConfigVersion.cmake
        DESTINATION ${kelbra_cmake_dir} COMPONENT dev)

file(RELATIVE_PATH KELBRA_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KELBRA_PC_PREFIX_FROM_PCDIR "${KELBRA_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelbra.pc.in ${PROJECT_BINARY_DIR}/kelbra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelbra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- Debian's own files: copyright and changelog in each package's doc folder
if(NOT WIN32)
  set(kelbra_debian ${CMAKE_CURRENT_LIST_DIR}/debian)
  # The Debian changelog's latest entry must be this version.
  file(STRINGS ${kelbra_debian}/changelog latest LIMIT_COUNT 1)
  if(NOT latest MATCHES "^kelbra \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog starts with \"${latest}\", not version ${PROJECT_VERSION}")
  endif()
  find_program(KELBRA_GZIP gzip REQUIRED)
  execute_process(COMMAND ${KELBRA_GZIP} -9nc ${kelbra_debian}/changelog OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  # Only the packages carry them (EXCLUDE_FROM_ALL keeps them out of a plain
  # cmake --install; CPack installs component by component).
  foreach(pair runtime:libkelbra1 dev:libkelbra-dev emulator:kelbra-emulator tool:kelbra)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${kelbra_debian}/copyright ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION share/doc/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION share/doc/libkelbra-dev COMPONENT dev
          EXCLUDE_FROM_ALL)
  # The tags lintian reports on purpose, each said why (docs/lintian.md).
  install(FILES ${kelbra_debian}/kelbra-emulator.lintian-overrides DESTINATION share/lintian/overrides
          RENAME kelbra-emulator COMPONENT emulator EXCLUDE_FROM_ALL)
endif()

# ---- The Windows kit's own files: the integrator's README, licence, changelog
if(WIN32)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt COPYONLY)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION . COMPONENT runtime)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/Msi.cmake)
endif()

# ---- CPack: Debian packages natively, one zip from the Windows build -------
set(CPACK_PACKAGE_NAME kelbra)
set(CPACK_PACKAGE_VENDOR "Kelbra project")
set(CPACK_PACKAGE_CONTACT "Kelbra maintainers <maintainers@kelbra.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each Debian package has its own synopsis, the first line of its description;
# an empty summary keeps CPack from putting the project's in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The integrator's kit, kelbra-<version>-win32.zip: bin\ (Kelbra.dll,
  # kelbra.exe and the time zones it reads, tzdata\), lib\, include\,
  # dotnet\, the stand-in drivers apart in emulator\ with their note,
  # README.txt, LICENSE.txt, CHANGELOG.md.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME kelbra-${PROJECT_VERSION}-win32)
else()
  # Debian's split. The library needs some libd12.so and libd12c.so at load
  # time, not ours: a desk with the vendor's drivers installs a package of
  # theirs that provides kelbra-drivers, and never our emulator.
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev emulator tool)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelbra.invalid/")
  # shlibs files, so that packages built against ours get their Depends (and
  # ldconfig runs when a library package is installed or removed).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_POST_BUILD_SCRIPTS ${kelbra_debian}/ldconfig-by-trigger.cmake)
  set(kelbra_c_runtime "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  set(kelbra_version "${PROJECT_VERSION}")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkelbra1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${kelbra_c_runtime}, kelbra-drivers")
  # ldconfig by trigger, not from maintainer scripts (cmake/debian/ldconfig-by-trigger.cmake).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${kelbra_debian}/triggers)
  # 1.0.0 shipped the library in a package named kelbra.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_BREAKS "kelbra (<< 1.1.0)")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_REPLACES "kelbra (<< 1.1.0)")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "card-encoder library for RF hotel door locks
libkelbra.so.1 composes every card kind of the locks, writes it on a D12 or
D12C USB card encoder, reads and decodes cards, prepares blank cards and
downloads opening records: the 45 functions of kelbra.h.
It loads the encoder drivers libd12.so and libd12c.so, which a package
providing kelbra-drivers installs: the vendor's, or kelbra-emulator.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelbra-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkelbra1 (= ${kelbra_version})")
  set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "kelbra (<< 1.1.0)")
  set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "kelbra (<< 1.1.0)")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "card-encoder library for RF hotel door locks - development files
The C header kelbra.h, the typed C++23 API kelbra.hpp, the CMake package
(targets Kelbra::kelbra for C and Kelbra::kelbra_cxx for C++) and kelbra.pc
for pkg-config.")

  set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME kelbra-emulator)
  set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_EMULATOR_PACKAGE_DEPENDS "${kelbra_c_runtime}")
  # One set of drivers at a time: they all install libd12.so and libd12c.so.
  set(CPACK_DEBIAN_EMULATOR_PACKAGE_PROVIDES "kelbra-drivers")
  set(CPACK_DEBIAN_EMULATOR_PACKAGE_CONFLICTS "kelbra-drivers")
  set(CPACK_DEBIAN_EMULATOR_PACKAGE_CONTROL_EXTRA ${kelbra_debian}/triggers)
  set(CPACK_DEBIAN_EMULATOR_DESCRIPTION "emulated D12 and D12C card encoders for Kelbra
Stand-in drivers libd12.so and libd12c.so that run a card encoder in
software, with its state in files, for desks, demonstrations and tests
without hardware; libkelbra_emulator.so.1 and kelbra/emulator.h control it.
Leave it out on a desk with the vendor's drivers.")

  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kelbra)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  # The tool also links the desk's journal (SQLite), the hotel's time zones
  # (libdate-tz, which reads the system's tzdata) and the service's MQTT
  # client (libmosquitto, with OpenSSL's libcrypto) and its metrics
  # (prometheus-cpp's core); procps has the unit's ExecReload kill. packaging.deb_contents
  # checks every library the packaged programs need against these.
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
      "libkelbra1 (= ${kelbra_version}), ${kelbra_c_runtime}, libsqlite3-0 (>= 3.40), libdate-tz3 (>= 3.0), tzdata, libmosquitto1 (>= 2.0), libssl3 (>= 3.0), \
libprometheus-cpp-core1.0, procps, systemd | systemd-standalone-sysusers, systemd | systemd-standalone-tmpfiles")
  set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "kelbra-emulator")
  # The service's user and folder (sysusers.d, tmpfiles.d), the conffile.
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${kelbra_debian}/kelbra/conffiles ${kelbra_debian}/kelbra/postinst
                                              ${kelbra_debian}/kelbra/prerm ${kelbra_debian}/kelbra/postrm)
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # 1.0.0 shipped the tool in a package named kelbra-cli.
  set(CPACK_DEBIAN_TOOL_PACKAGE_BREAKS "kelbra-cli (<< 1.1.0)")
  set(CPACK_DEBIAN_TOOL_PACKAGE_REPLACES "kelbra-cli (<< 1.1.0)")
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "issue, read and explain RF hotel lock cards
The kelbra command-line tool writes every card kind on a D12 or D12C card
encoder with validated, named fields, reads cards back and explains what they
hold, and downloads opening records. It works with the vendor's drivers; the
emulator commands (kelbra emulator ...) need kelbra-emulator.")
endif()
include(CPack)
