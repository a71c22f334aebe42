# Makes the import library of a DLL whose .def file lists plain names for
# __stdcall functions (cmake -P). Callers compiled against the header refer to
# _Name@N, so the import library needs that decorated symbol bound to the
# plain exported name; the linker's own would offer only _Name. The
# decorations are read from the objects, so the .def file stays the one list
# of exports, and a listed name that the objects do not define fails here.
#
#   -DNM=  -DDLLTOOL=  -DDEF=<plain .def>  -DOBJECTS=<a|b|...>
#   -DDLL_NAME=<Name.dll>  -DOUTPUT=<import library>
foreach(var NM DLLTOOL DEF OBJECTS DLL_NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "mingw-import-library: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
execute_process(COMMAND ${NM} -g --defined-only ${OBJECTS} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)

file(STRINGS ${DEF} def_lines)
set(exports_started OFF)
set(decorated "LIBRARY ${DLL_NAME}\nEXPORTS\n")
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "EXPORTS")
    set(exports_started ON)
    continue()
  endif()
  if(NOT exports_started OR line STREQUAL "" OR line MATCHES "^;")
    continue()
  endif()
  if(symbols MATCHES " T _${line}(@[0-9]+)\n")
    string(APPEND decorated "    ${line}${CMAKE_MATCH_1}\n")
  elseif(symbols MATCHES " T _${line}\n")
    string(APPEND decorated "    ${line}\n")
  else()
    message(FATAL_ERROR "mingw-import-library: ${line} is exported but not defined")
  endif()
endforeach()

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
get_filename_component(dll_stem ${DLL_NAME} NAME_WE)
set(decorated_def ${output_dir}/${dll_stem}-decorated.def)
file(WRITE ${decorated_def} "${decorated}")
# -k: bind _Name@N to the exported name without its @N.
execute_process(COMMAND ${DLLTOOL} -m i386 -k -D ${DLL_NAME} -d ${decorated_def} -l ${OUTPUT}
                COMMAND_ERROR_IS_FATAL ANY)
