# kelbra_sqlite: SQLite for the journal. A native build takes Debian's
# libsqlite3-dev; the 32-bit Windows build compiles the amalgamation that
# scripts/sqlite-win32.sh makes from Debian's own source package.
include_guard(GLOBAL)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(SQLite3 REQUIRED)
  add_library(kelbra_sqlite INTERFACE)
  target_link_libraries(kelbra_sqlite INTERFACE SQLite::SQLite3)
  return()
endif()

set(KELBRA_SQLITE_SOURCE "${PROJECT_SOURCE_DIR}/build/sqlite-amalgamation" CACHE PATH
    "Folder with sqlite3.c and sqlite3.h made by scripts/sqlite-win32.sh")
if(NOT EXISTS "${KELBRA_SQLITE_SOURCE}/sqlite3.c")
  message(FATAL_ERROR "${KELBRA_SQLITE_SOURCE}/sqlite3.c is missing: run scripts/sqlite-win32.sh first")
endif()
add_library(kelbra_sqlite STATIC "${KELBRA_SQLITE_SOURCE}/sqlite3.c")
target_include_directories(kelbra_sqlite SYSTEM PUBLIC "${KELBRA_SQLITE_SOURCE}")
# The journal's connection is used by one thread at a time (a mutex guards
# it), so SQLite's own mutexes stay, in their default serialized mode; no
# extensions are loaded.
target_compile_definitions(kelbra_sqlite PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
# Not our code: its warnings are SQLite's to fix.
target_compile_options(kelbra_sqlite PRIVATE -w)
