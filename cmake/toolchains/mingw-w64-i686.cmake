# Cross-build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
# Test programs run under Wine through wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KELBRA_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread model: the key service (Asio) and MQTT need std::thread and
# std::mutex, which the win32 model's libstdc++ lacks. With the runtime linked
# statically the DLLs still import nothing but Windows' own DLLs and the drivers.
set(CMAKE_C_COMPILER ${KELBRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELBRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELBRA_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${KELBRA_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${KELBRA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
