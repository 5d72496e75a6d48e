# The Windows build's tests, run under Wine in a private prefix and a private
# X server (tests/windows/wine.sh): the unit tests, the program on loopback,
# and the notification-area icon driven with xdotool.

# GoogleTest from Debian's sources, built with the cross toolchain and
# without this project's warning options.
set(VELLARIX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
get_directory_property(VELLARIX_OPTIONS COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${VELLARIX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${VELLARIX_OPTIONS}")

set(WINE_RUN bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine.sh ${CMAKE_BINARY_DIR})

add_executable(unit_tests ${VELLARIX_UNIT_TEST_SOURCES})
target_include_directories(unit_tests PRIVATE .)
target_link_libraries(unit_tests PRIVATE vxapp vxtestsupport gtest gtest_main)
add_test(NAME win_unit_tests COMMAND ${WINE_RUN} $<TARGET_FILE:unit_tests>)

# The program itself, started by the tests in a temporary directory.
add_executable(program_tests windows/ProgramTest.cpp)
target_include_directories(program_tests PRIVATE .)
target_link_libraries(program_tests PRIVATE vxtestsupport gtest user32)
add_dependencies(program_tests vellarix)
add_test(NAME win_program_tests COMMAND ${WINE_RUN} $<TARGET_FILE:program_tests> $<TARGET_FILE_NAME:vellarix>)

# A helper for the desktop test: shows an icon with a given tip, and reads
# the text of a window.
add_executable(wintool windows/WinTool.cpp)
target_link_libraries(wintool PRIVATE shell32 user32 gdi32 ole32 uuid version advapi32)
# A shell32.dll whose notification area comes up late, loaded by the
# program in place of the system's.
add_library(late_tray SHARED windows/FakeShell32.cpp)
set_target_properties(late_tray PROPERTIES OUTPUT_NAME shell32 PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/late-tray)
target_link_options(late_tray PRIVATE -static)
add_test(NAME win_desktop
         COMMAND ${WINE_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/desktop_test.sh $<TARGET_FILE:vellarix>
                 $<TARGET_FILE:wintool> ${CMAKE_BINARY_DIR} $<TARGET_FILE:late_tray>)
# The executable's resources as Windows reads them.
add_test(NAME win_resources
         COMMAND ${WINE_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/resources_test.sh $<TARGET_FILE:vellarix>
                 $<TARGET_FILE:wintool> ${CMAKE_BINARY_DIR})
# The installer (scripts/package-windows.sh, wixl): install, the shortcut's
# program delivering a job, upgrade, removal.
add_test(NAME win_installer
         COMMAND ${WINE_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer_test.sh $<TARGET_FILE:vellarix>
                 $<TARGET_FILE:wintool> ${CMAKE_BINARY_DIR})
# The service the installer makes, under Wine's service manager: started,
# delivering a job, stopped with every line written, upgraded, removed.
add_test(NAME win_service
         COMMAND ${WINE_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/service_test.sh $<TARGET_FILE:vellarix>
                 $<TARGET_FILE:wintool> ${CMAKE_BINARY_DIR})
# Start-ups racing the shell's start on a busy machine, with an X server's
# notification area coming up beside them: the icon shown and answering.
add_test(NAME win_logon_race
         COMMAND ${WINE_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/logon_race_test.sh $<TARGET_FILE:vellarix>
                 $<TARGET_FILE:wintool> ${CMAKE_BINARY_DIR})
set(VELLARIX_WINE_TESTS win_unit_tests win_program_tests win_desktop win_resources win_installer win_service
                        win_logon_race)
set_tests_properties(${VELLARIX_WINE_TESTS} PROPERTIES TIMEOUT 300 LABELS windows)
# They share one Wine prefix, whose processes each run ends.
set_tests_properties(${VELLARIX_WINE_TESTS} PROPERTIES RUN_SERIAL ON)
