# kelbra_time_zones: the date library's time zones (the IANA database). A
# native build takes Debian's libhowardhinnant-date-dev, whose libdate-tz
# reads the system's /usr/share/zoneinfo. The 32-bit Windows build compiles
# tz.cpp from Debian's source package of the library, reading the database's
# text files from a tzdata folder beside the program (Debian's tzdata source
# package, with CLDR's windowsZones.xml from Debian's unicode-cldr-core, which
# maps Windows' zone names to IANA's): scripts/tzdata-win32.sh makes both.
include_guard(GLOBAL)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(date 3 REQUIRED CONFIG)
  add_library(kelbra_time_zones INTERFACE)
  target_link_libraries(kelbra_time_zones INTERFACE date::date-tz)
  return()
endif()

set(KELBRA_TZDATA_WIN32 "${PROJECT_SOURCE_DIR}/build/deps/tzdata-win32" CACHE PATH
    "The date library's source and the tzdata folder made by scripts/tzdata-win32.sh")
include(${PROJECT_SOURCE_DIR}/cmake/DebianSourceWin32.cmake)
kelbra_debian_source_win32(tzdata-win32.sh "${KELBRA_TZDATA_WIN32}" date/src/tz.cpp)
add_library(kelbra_time_zones STATIC "${KELBRA_TZDATA_WIN32}/date/src/tz.cpp")
target_include_directories(kelbra_time_zones SYSTEM PUBLIC "${KELBRA_TZDATA_WIN32}/date/include")
# The text database from the folder the program names (set_install), never a
# download; HAS_STRING_VIEW and ONLY_C_LOCALE as Debian builds it.
target_compile_definitions(kelbra_time_zones PUBLIC USE_OS_TZDB=0 HAS_REMOTE_API=0 AUTO_DOWNLOAD=0
                                                    HAS_STRING_VIEW=1 ONLY_C_LOCALE=1)
target_link_libraries(kelbra_time_zones PUBLIC ole32 shell32)
# Not our code: its warnings are the library's to fix.
target_compile_options(kelbra_time_zones PRIVATE -w)
# The folder the tool reads, copied beside every program of the build.
set(KELBRA_TZDATA_FOLDER "${KELBRA_TZDATA_WIN32}/tzdata" CACHE INTERNAL "The tzdata folder beside the Windows programs")
