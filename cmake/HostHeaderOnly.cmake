# The header-only libraries the project builds with, for native and cross
# builds alike:
#
#   kelbra_header_only(<package>)   package: nlohmann_json, CLI11, Boost or tomlplusplus
#
# defines kelbra::<package> once; a later call from any folder finds it
# defined. A native build takes the package's own CMake target. A cross build
# must not see the build machine's /usr/include (its C library headers are
# for another system), so it gets a copy of just the library's own folder of
# headers from the Debian package, which compile unchanged for the target.
include_guard(GLOBAL)

function(kelbra_header_only package)
  if(TARGET kelbra::${package})
    return()
  endif()
  if(package STREQUAL "nlohmann_json")
    set(version 3.10)
    set(header nlohmann/json.hpp)
    set(debian nlohmann-json3-dev)
  elseif(package STREQUAL "CLI11")
    set(version 2.1)
    set(header CLI/CLI.hpp)
    set(debian libcli11-dev)
  elseif(package STREQUAL "Boost")
    # Asio and Beast; Boost::headers is the package's header-only target.
    set(version 1.74)
    set(header boost/version.hpp)
    set(debian libboost-dev)
  elseif(package STREQUAL "tomlplusplus")
    set(version 3.3)
    set(header toml++/toml.h)
    set(debian libtomlplusplus-dev)
    # Debian's CMake package links its compiled library; the header alone,
    # header-only, is what a cross build can use too.
    set(no_package TRUE)
  else()
    message(FATAL_ERROR "kelbra_header_only: no header-only library named ${package}")
  endif()

  string(TOLOWER "kelbra_header_only_${package}" target)
  add_library(${target} INTERFACE)
  add_library(kelbra::${package} ALIAS ${target})
  if(no_package)
    target_compile_definitions(${target} INTERFACE TOML_HEADER_ONLY=1)
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND no_package)
    # In the compiler's own search path; found here only to name the package when missing.
    find_path(KELBRA_${package}_INCLUDE ${header})
    if(NOT KELBRA_${package}_INCLUDE)
      message(FATAL_ERROR "${header} not found (Debian: ${debian})")
    endif()
    return()
  elseif(NOT CMAKE_CROSSCOMPILING)
    find_package(${package} ${version} REQUIRED CONFIG)
    if(package STREQUAL "Boost")
      target_link_libraries(${target} INTERFACE Boost::headers)
    else()
      target_link_libraries(${target} INTERFACE ${package}::${package})
    endif()
    return()
  endif()

  # Only the build machine's Debian package has the headers; the version is
  # that of the native build's package.
  find_path(KELBRA_HOST_${package}_INCLUDE ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT KELBRA_HOST_${package}_INCLUDE)
    message(FATAL_ERROR "${header} not found in /usr/include (Debian: ${debian})")
  endif()
  string(REGEX REPLACE "/.*" "" folder ${header})
  set(copy ${PROJECT_BINARY_DIR}/host_header_only/${package})
  if(package STREQUAL "Boost")
    # 160 MB of headers: a link to the folder, not a copy.
    file(MAKE_DIRECTORY ${copy})
    file(CREATE_LINK ${KELBRA_HOST_${package}_INCLUDE}/${folder} ${copy}/${folder} SYMBOLIC)
  else()
    file(COPY ${KELBRA_HOST_${package}_INCLUDE}/${folder} DESTINATION ${copy})
  endif()
  target_include_directories(${target} SYSTEM INTERFACE $<BUILD_INTERFACE:${copy}>)
endfunction()
