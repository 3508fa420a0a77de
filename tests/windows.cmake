# The Windows test programs (cross build): the unit tests that need no peer
# that runs only on Linux, each an .exe that scripts/windows/test runs under
# Wine. The target windows-tests builds them all.
find_package(GTest CONFIG REQUIRED)

add_library(pelvu_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support_windows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/manual_timers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/process_windows.cpp)
target_include_directories(pelvu_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(pelvu_test_support PRIVATE ${PELVU_WARNINGS})
target_link_libraries(pelvu_test_support PUBLIC pelvu_core ZLIB::ZLIB)
# The account stand-in, for the cloud tests; test certificates for TLS peers.
add_library(pelvu_peers STATIC ${CMAKE_CURRENT_SOURCE_DIR}/peers/account_peer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/peers/test_cert.cpp)
target_compile_options(pelvu_peers PRIVATE ${PELVU_WARNINGS})
target_link_libraries(pelvu_peers PUBLIC pelvu_test_support pelvu_cloud PRIVATE OpenSSL::Crypto Boost::url)

# Folder, the test files of it that run on Windows, and the rooms it links.
set(PELVU_WINDOWS_TESTS
  "core:docvalue_test error_text_test log_test runtime_test secrets_test settings_test text_test:pelvu_core"
  "jobfile:gcode_stats_test slice_info_test jobinfo_tool_test:pelvu_jobfile"
  "events:event_hub_test outbox_test:pelvu_events"
  "cloud:account_peer_test documents_test firestore_value_test http_endpoints_test session_test:pelvu_cloud pelvu_events pelvu_peers"
  "bambu:mqtt_transport_test:pelvu_bambu pelvu_peers"
  "panel:gate_test:pelvu_panel"
  "desktop:icon_test tray_status_test notices_test:pelvu_desktop")
add_custom_target(windows-tests)
foreach(entry ${PELVU_WINDOWS_TESTS})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 sub)
  list(GET parts 1 names)
  list(GET parts 2 rooms)
  string(REPLACE " " ";" names "${names}")
  string(REPLACE " " ";" rooms "${rooms}")
  set(srcs "")
  foreach(n ${names})
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/${n}.cpp)
  endforeach()
  set(target test_${sub})
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${PELVU_WARNINGS})
  target_link_libraries(${target} PRIVATE ${rooms} pelvu_test_support GTest::gtest GTest::gmock
                                          GTest::gtest_main)
  add_dependencies(windows-tests ${target})
endforeach()

# Libraries the test programs use themselves, beyond the rooms they test.
target_link_libraries(test_jobfile PRIVATE ${PELVU_ZIP} ${PELVU_RE2})
target_link_libraries(test_desktop PRIVATE PNG::PNG)

# Programs of the build that tests run, by their Windows path under Wine's Z:
# drive (the build folder as Linux sees it).
add_dependencies(test_jobfile pelvu-jobinfo)
target_compile_definitions(test_jobfile PRIVATE PELVU_JOBINFO_PATH="Z:$<TARGET_FILE:pelvu-jobinfo>")
add_dependencies(test_desktop pelvu-icon)
target_compile_definitions(test_desktop PRIVATE PELVU_ICON_TOOL="Z:$<TARGET_FILE:pelvu-icon>")
