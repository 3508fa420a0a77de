# The libraries the program links, found for the platform at hand.
#
# Linux: Debian's packages. Windows cross build (cmake/mingw-w64.cmake with
# PELVU_WINDOWS_HEADERS set): the static libraries that scripts/windows/build
# cross-builds from Debian's source packages, and the header-only libraries
# through a folder of links. Windows with MSVC: vcpkg.

find_package(Threads REQUIRED)
if(PELVU_WINDOWS_CHECK)
  # Only the Windows branches are compiled (the preset windows-check): the
  # libraries' headers are enough, nothing is linked.
  include(${CMAKE_CURRENT_LIST_DIR}/windows_check.cmake)
else()  # the libraries themselves, up to the lower-case table below
set(PELVU_WINDOWS_CROSS OFF)
if(WIN32 AND PELVU_WINDOWS_HEADERS)
  set(PELVU_WINDOWS_CROSS ON)
endif()

if(PELVU_WINDOWS_CROSS)
  # Boost (Asio, Beast, URL) and nlohmann/json are header-only here; the
  # folder holds links to them and nothing else.
  add_library(pelvu_header_libs INTERFACE)
  target_include_directories(pelvu_header_libs SYSTEM INTERFACE ${PELVU_WINDOWS_HEADERS})
  target_compile_definitions(pelvu_header_libs INTERFACE BOOST_URL_STATIC_LINK BOOST_ALL_NO_LIB)
  add_library(Boost::headers ALIAS pelvu_header_libs)
  add_library(nlohmann_json::nlohmann_json ALIAS pelvu_header_libs)
  # Boost.URL is compiled from its one-file source.
  set(boost_url_src ${CMAKE_BINARY_DIR}/generated/boost_url.cpp)
  file(CONFIGURE OUTPUT ${boost_url_src} CONTENT "#include <boost/url/src.hpp>\n")
  add_library(pelvu_boost_url STATIC ${boost_url_src})
  target_link_libraries(pelvu_boost_url PUBLIC pelvu_header_libs ws2_32 mswsock)
  add_library(Boost::url ALIAS pelvu_boost_url)
  find_package(ZLIB REQUIRED)
  # Programs that need no DLL beyond those Windows ships: the C and C++
  # runtimes and the threads library linked in; stripped in release builds.
  add_link_options(-static $<$<CONFIG:Release>:-s>)
else()
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
  find_package(nlohmann_json 3 REQUIRED)
endif()

find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
find_package(fmt REQUIRED)
find_package(PNG REQUIRED)

# Paho (the simulated printers' MQTT) is looked for by tests/ alone: the
# program speaks MQTT through its own client.

if(WIN32)
  find_package(re2 CONFIG REQUIRED)
  find_package(libzip CONFIG REQUIRED)
  set(PELVU_RE2 re2::re2)
  set(PELVU_ZIP libzip::zip)
else()
  # RE2 ships only a pkg-config file here, and libzip's CMake package config
  # needs tools that are not always installed.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  set(PELVU_RE2 PkgConfig::RE2)
  set(PELVU_ZIP PkgConfig::LIBZIP)
endif()

endif()  # PELVU_WINDOWS_CHECK

# Unicode's lower-case mapping, generated from the Unicode data file (Debian:
# unicode-data) into a table the program carries on every platform.
set(PELVU_UNICODE_DATA /usr/share/unicode/UnicodeData.txt CACHE FILEPATH "UnicodeData.txt of the Unicode Character Database")
if(NOT EXISTS ${PELVU_UNICODE_DATA})
  message(FATAL_ERROR "PELVU_UNICODE_DATA: ${PELVU_UNICODE_DATA} not found (Debian: apt-get install unicode-data)")
endif()
set(PELVU_LOWER_TABLE ${CMAKE_BINARY_DIR}/generated/core/lower_table.inc)
add_custom_command(
  OUTPUT ${PELVU_LOWER_TABLE}
  COMMAND ${CMAKE_COMMAND} -DIN=${PELVU_UNICODE_DATA} -DOUT=${PELVU_LOWER_TABLE} -P ${CMAKE_SOURCE_DIR}/cmake/lower_table.cmake
  DEPENDS ${PELVU_UNICODE_DATA} ${CMAKE_SOURCE_DIR}/cmake/lower_table.cmake
  COMMENT "Lower-case table from the Unicode data")

# Libraries linked statically into a Windows program must not be declared as
# imported from a DLL.
set(PELVU_STATIC_DEFINITIONS "")
if(PELVU_WINDOWS_CROSS)
  set(PELVU_STATIC_DEFINITIONS CURL_STATICLIB ZIP_STATIC)
endif()
