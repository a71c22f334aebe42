# Installs the build into a fresh prefix, then builds against that prefix the
# quick start's own CMake project (C and C++), a C-only CMake project and the C
# quick start with pkg-config, and runs each on an emulated encoder of its
# own. Their output must be the one the quick start shows.
#   cmake -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_DIR= -DEXAMPLES= -DC_COMPILER= -DCXX_COMPILER= -DPKG_CONFIG=
#         -DREADELF= -P install_consumer.cmake
# EXAMPLES: the folder of quickstart.c, quickstart.cpp and the outputs they show.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs an example on a fresh emulated encoder and compares what it prints.
function(check_example name program expected_file)
  set(state ${WORK_DIR}/state-${name})
  run(${CMAKE_COMMAND} -E env KELBRA_EMULATOR_DIR=${state} ${ARGN} ${program})
  file(READ ${expected_file} expected)
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${name}: the example printed\n${run_output}\ninstead of\n${expected}")
  endif()
  # The library links by its SONAME, so a later ABI-compatible library serves it.
  run(${READELF} -d ${program})
  if(NOT run_output MATCHES "NEEDED[^\n]*\\[libkelbra\\.so\\.1\\]")
    message(FATAL_ERROR "${name}: not linked against libkelbra.so.1:\n${run_output}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE libdir_pc ${prefix}/*/kelbra.pc)
get_filename_component(pc_dir "${libdir_pc}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)

set(no_registry -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
set(strict "-Wall -Wextra -Wpedantic -Werror")

# The quick start's own CMakeLists.txt, as the page shows it: only the prefix
# on CMAKE_PREFIX_PATH, no standard or flag of ours beyond warnings.
run(${CMAKE_COMMAND} -S ${EXAMPLES} -B ${WORK_DIR}/quickstart -G Ninja -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} ${no_registry} "-DCMAKE_C_FLAGS=${strict}"
    "-DCMAKE_CXX_FLAGS=${strict}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/quickstart)
# The imported target's run-time path alone finds the library, and the
# library's own finds the drivers installed beside it.
check_example(cmake ${WORK_DIR}/quickstart/quickstart ${EXAMPLES}/quickstart_c.txt --unset=LD_LIBRARY_PATH)
check_example(cmake-cpp ${WORK_DIR}/quickstart/quickstart_cpp ${EXAMPLES}/quickstart_cpp.txt
              --unset=LD_LIBRARY_PATH)

# A C project with no C++ enabled: Kelbra::kelbra asks nothing of C++.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/c-only -G Ninja -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} -DKELBRA_PREFIX=${prefix} -DKELBRA_EXAMPLE=${EXAMPLES}/quickstart.c
    ${no_registry})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/c-only)
check_example(c-only ${WORK_DIR}/c-only/quickstart ${EXAMPLES}/quickstart_c.txt --unset=LD_LIBRARY_PATH)

# pkg-config: only the prefix's kelbra.pc is visible.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} --unset=PKG_CONFIG_PATH ${PKG_CONFIG} --cflags --libs kelbra)
separate_arguments(flags UNIX_COMMAND "${run_output}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
# As the quick start builds it: the run-time path names the prefix's lib folder.
run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${EXAMPLES}/quickstart.c ${flags}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/pkg-config/quickstart)
check_example(pkg-config ${WORK_DIR}/pkg-config/quickstart ${EXAMPLES}/quickstart_c.txt --unset=LD_LIBRARY_PATH)
