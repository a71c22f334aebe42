# A compiled library Debian does not ship for MinGW, built once for the
# 32-bit Windows build by the project's script from Debian's own source
# package: runs SCRIPT (scripts/NAME-win32.sh) into FOLDER unless MARKER, a
# file the script leaves there, exists already.
include_guard(GLOBAL)

function(kelbra_debian_source_win32 script folder marker)
  if(EXISTS "${folder}/${marker}")
    return()
  endif()
  message(STATUS "Building ${script} for Windows from Debian's source package")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/${script}" "${folder}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/${script} failed; see its output above")
  endif()
endfunction()
