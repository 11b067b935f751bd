# The end-to-end tests once more, against the Windows build under Wine.
#
# Given DORVANEL_WINDOWS_BINARY (a cross-built dorvanel.exe), every source of
# dorvanel_tests that runs the binary is built again into
# dorvanel_windows_tests, linked with a test support that runs dorvanel.exe
# through Wine. Its tests are the "windows." tests of CTest (label
# "windows"); they share one Wine prefix in the build tree and one
# wineserver, started before them and ended after them.
set(DORVANEL_WINDOWS_BINARY "" CACHE FILEPATH
    "dorvanel.exe to run the end-to-end tests against under Wine (empty: no Windows tests)")
if(NOT DORVANEL_WINDOWS_BINARY)
  return()
endif()

# What dorvanel.exe imports, read from its headers: no Wine needed, since
# Wine would lend any DLL a bare Windows lacks.
find_program(DORVANEL_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
add_test(NAME windows.imports
         COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows_imports_test" "${DORVANEL_MINGW_OBJDUMP}" "${DORVANEL_WINDOWS_BINARY}")
set_tests_properties(windows.imports PROPERTIES LABELS windows TIMEOUT 60)

find_program(DORVANEL_WINE NAMES wine wine64 PATHS /usr/lib/wine REQUIRED)
find_program(DORVANEL_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine REQUIRED)
set(DORVANEL_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(wine_run "${CMAKE_CURRENT_BINARY_DIR}/wine-run")
configure_file(support/wine-run.in "${wine_run}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

add_dorvanel_test_support(dorvanel_windows_test_support "${DORVANEL_WINDOWS_BINARY}" "${wine_run}")

# The sources that run the binary are those that call run_dorvanel_in or
# one of the wrappers around it (expect_run_matches, expect_quake_split_run,
# run_quake2_split); a change to any test source looks again.
get_target_property(test_sources dorvanel_tests SOURCES)
set(windows_test_sources)
foreach(source IN LISTS test_sources)
  set(path "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  file(STRINGS "${path}" runs_binary REGEX "run_dorvanel_in|expect_run_matches|expect_quake_split_run|run_quake2_split" LIMIT_COUNT 1)
  if(runs_binary)
    list(APPEND windows_test_sources "${source}")
  endif()
endforeach()
# A run started as Explorer starts dorvanel.exe: a Windows matter alone.
list(APPEND windows_test_sources explorer_launch_test.cpp)
add_executable(dorvanel_windows_tests ${windows_test_sources})
target_link_libraries(dorvanel_windows_tests PRIVATE
  dorvanel_core dorvanel_windows_test_support GTest::gtest_main)

add_test(NAME windows.start_wine COMMAND "${wine_run}" --start)
add_test(NAME windows.stop_wine COMMAND "${wine_run}" --stop)
set_tests_properties(windows.start_wine PROPERTIES FIXTURES_SETUP wine TIMEOUT 600 LABELS windows)
set_tests_properties(windows.stop_wine PROPERTIES FIXTURES_CLEANUP wine LABELS windows TIMEOUT 120)

gtest_discover_tests(dorvanel_windows_tests
  TEST_PREFIX "windows."
  DISCOVERY_TIMEOUT 60
  PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT ${DORVANEL_TEST_TIMEOUT})

# The zip the Windows build tree packs, when the binary comes from one.
get_filename_component(windows_build_dir "${DORVANEL_WINDOWS_BINARY}" DIRECTORY)
if(EXISTS "${windows_build_dir}/CPackConfig.cmake")
  add_test(NAME windows.package_zip
           COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/packaging_test" zip "${windows_build_dir}" "${PROJECT_SOURCE_DIR}"
                   "${wine_run}")
  set_tests_properties(windows.package_zip PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)
else()
  message(STATUS "No CPack configuration beside ${DORVANEL_WINDOWS_BINARY}: the zip is not tested")
endif()
