# Cross compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads).
#
# PELVU_WINDOWS_PREFIX names the folder of the static libraries that
# scripts/windows/build cross-builds from Debian's source packages; the same
# file builds those libraries themselves. PELVU_WINDOWS_HEADERS names a folder
# holding only links to the header-only libraries (Boost, nlohmann/json): the
# Linux include folder itself is never searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELVU_MINGW_TRIPLE x86_64-w64-mingw32)

foreach(var PELVU_WINDOWS_PREFIX PELVU_WINDOWS_HEADERS)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  if(${var})
    set(${var} "${${var}}" CACHE PATH "" FORCE)
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELVU_WINDOWS_PREFIX PELVU_WINDOWS_HEADERS)

find_program(CMAKE_C_COMPILER NAMES ${PELVU_MINGW_TRIPLE}-gcc-posix ${PELVU_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PELVU_MINGW_TRIPLE}-g++-posix ${PELVU_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PELVU_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${PELVU_MINGW_TRIPLE}-gcc-ar-posix ${PELVU_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${PELVU_MINGW_TRIPLE}-gcc-ranlib-posix ${PELVU_MINGW_TRIPLE}-ranlib REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${PELVU_MINGW_TRIPLE})
if(PELVU_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${PELVU_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only; zlib comes from Debian's libz-mingw-w64-dev, which also
# ships an import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_LIBRARY /usr/${PELVU_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/${PELVU_MINGW_TRIPLE}/include CACHE PATH "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
if(PELVU_WINDOWS_PREFIX)
  set(OPENSSL_ROOT_DIR ${PELVU_WINDOWS_PREFIX})
endif()

# Programs run under Wine when CMake or the tests need to run one.
find_program(PELVU_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PELVU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELVU_WINE})
endif()
