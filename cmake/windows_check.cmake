# The preset windows-check: every source with a Windows branch compiled with
# MinGW-w64 to an object, warnings as errors, without the Windows libraries
# (scripts/check-windows runs it where scripts/windows/build has not made
# them). Each such source is compiled as part of a target of its own room
# (pelvu_<room>_windows_check), so it sees exactly the headers its room sees.
#
# The libraries' headers come from the system's include folder, searched after
# MinGW's own; OpenSSL's two configuration headers live in the multiarch
# folder and are copied, so that folder itself stays out of the search.
set(PELVU_WINDOWS_CROSS OFF)
set(shim ${CMAKE_BINARY_DIR}/windows-check-shim)
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT multiarch)
  set(multiarch x86_64-linux-gnu)
endif()
foreach(h opensslconf.h configuration.h)
  if(EXISTS /usr/include/${multiarch}/openssl/${h})
    file(COPY /usr/include/${multiarch}/openssl/${h} DESTINATION ${shim}/openssl)
  endif()
endforeach()
add_library(pelvu_system_headers INTERFACE)
target_compile_options(pelvu_system_headers INTERFACE "SHELL:-idirafter /usr/include"
                       "SHELL:-idirafter ${shim}")
foreach(lib Boost::headers Boost::url nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
            CURL::libcurl pugixml::pugixml fmt::fmt PNG::PNG ZLIB::ZLIB)
  add_library(${lib} ALIAS pelvu_system_headers)
endforeach()
set(PELVU_RE2 pelvu_system_headers)
set(PELVU_ZIP pelvu_system_headers)

add_custom_target(windows-check)

# Adds the Windows-branch sources among the files given (those ending in
# _windows.cpp and those that test _WIN32) to the check, as target of name,
# compiled as target compiles its own.
function(pelvu_windows_check name target)
  set(win "")
  foreach(f ${ARGN})
    if(f MATCHES "_windows\\.cpp$")
      list(APPEND win ${f})
    elseif(NOT f MATCHES "_posix\\.cpp$")
      file(STRINGS ${f} hits REGEX "_WIN32" LIMIT_COUNT 1)
      if(hits)
        list(APPEND win ${f})
      endif()
    endif()
  endforeach()
  if(NOT win)
    return()
  endif()
  # The target's own build settings, without building the target itself.
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${win})
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS> -Werror)
  add_dependencies(windows-check ${name})
endfunction()
