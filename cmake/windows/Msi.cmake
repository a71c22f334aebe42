# kelbra-<version>-win32.msi: the key service for a desk computer, built on
# Linux with wixl (Debian's package wixl) from this build's files. Target
# kelbra_msi; tests/service/msi_under_wine.sh installs it under Wine.
find_program(KELBRA_WIXL wixl)
if(NOT KELBRA_WIXL OR NOT TARGET kelbra_tool)
  return()
endif()
# wixl takes the files' paths relative to the folder it runs in.
set(KELBRA_MSI_README README.txt)
set(KELBRA_MSI_LICENSE LICENSE.txt)
set(KELBRA_MSI_DRIVERS DRIVERS.txt)
set(KELBRA_MSI_CONFIG kelbra.toml)
configure_file(${PROJECT_SOURCE_DIR}/docs/examples/kelbra.toml ${PROJECT_BINARY_DIR}/kelbra.toml NEWLINE_STYLE CRLF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/DRIVERS.txt ${PROJECT_BINARY_DIR}/DRIVERS.txt NEWLINE_STYLE CRLF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelbra.wxs.in ${PROJECT_BINARY_DIR}/kelbra.wxs.genex @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/kelbra.wxs INPUT ${PROJECT_BINARY_DIR}/kelbra.wxs.genex)
set(KELBRA_MSI ${PROJECT_BINARY_DIR}/kelbra-${PROJECT_VERSION}-win32.msi)
add_custom_command(OUTPUT ${KELBRA_MSI}
                   COMMAND ${KELBRA_WIXL} --arch x86 -o ${KELBRA_MSI} kelbra.wxs
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                   DEPENDS ${PROJECT_BINARY_DIR}/kelbra.wxs kelbra_tool kelbra d12 d12c kelbra_emulator
                   COMMENT "Windows installer kelbra-${PROJECT_VERSION}-win32.msi (wixl)" VERBATIM)
add_custom_target(kelbra_msi DEPENDS ${KELBRA_MSI})
