# Cross-compiles for Windows x64 with Debian's mingw-w64 (posix thread model, package
# g++-mingw-w64-x86-64-posix); used by the windows preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZERPINA_MINGW_PREFIX x86_64-w64-mingw32)
# The -posix drivers carry the OpenMP runtime (libgomp); the -win32 ones do not.
find_program(CMAKE_C_COMPILER NAMES ${ZERPINA_MINGW_PREFIX}-gcc-posix ${ZERPINA_MINGW_PREFIX}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZERPINA_MINGW_PREFIX}-g++-posix ${ZERPINA_MINGW_PREFIX}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZERPINA_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL NAMES ${ZERPINA_MINGW_PREFIX}-dlltool REQUIRED)
find_program(ZERPINA_OBJDUMP NAMES ${ZERPINA_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZERPINA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here (the stand-in host) run under Wine.
find_program(ZERPINA_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(ZERPINA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZERPINA_WINE})
endif()
