# The Linux launcher: the GTK 3 window over the core, with its icon images compiled in.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# Xlib itself, to find and raise another launcher's window.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The icons travel inside the executable as a GResource bundle, so the program is one file.
set(KELVARD_ICON_DIR ${PROJECT_SOURCE_DIR}/resources)
set(KELVARD_ICON_FILES ${KELVARD_ICON_DIR}/icon-16.png ${KELVARD_ICON_DIR}/icon-32.png
    ${KELVARD_ICON_DIR}/icon-48.png ${KELVARD_ICON_DIR}/icon-96.png)
set(KELVARD_RESOURCE_XML ${CMAKE_CURRENT_BINARY_DIR}/launcher.gresource.xml)
set(KELVARD_RESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/launcher_resources.c)
file(WRITE ${KELVARD_RESOURCE_XML}.in [=[<?xml version="1.0" encoding="UTF-8"?>
<gresources>
  <gresource prefix="/org/kelvard/launcher">
    <file>icon-16.png</file>
    <file>icon-32.png</file>
    <file>icon-48.png</file>
    <file>icon-96.png</file>
  </gresource>
</gresources>
]=])
configure_file(${KELVARD_RESOURCE_XML}.in ${KELVARD_RESOURCE_XML} COPYONLY)
add_custom_command(
    OUTPUT ${KELVARD_RESOURCE_C}
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name kelvard
            --sourcedir ${KELVARD_ICON_DIR} --target ${KELVARD_RESOURCE_C} ${KELVARD_RESOURCE_XML}
    DEPENDS ${KELVARD_RESOURCE_XML} ${KELVARD_ICON_FILES}
    COMMENT "Compiling the launcher icons into a resource bundle"
    VERBATIM)
# Generated code: built without the project's strict warnings.
add_library(kelvard_resources_gtk OBJECT ${KELVARD_RESOURCE_C})
target_link_libraries(kelvard_resources_gtk PRIVATE PkgConfig::GTK3)

add_library(kelvard_window_gtk STATIC window_gtk.cpp $<TARGET_OBJECTS:kelvard_resources_gtk>)
target_link_libraries(kelvard_window_gtk PUBLIC kelvard::run PkgConfig::GTK3 PkgConfig::X11)
kelvard_target_flags(kelvard_window_gtk)

# Sanitizer builds tell LeakSanitizer about GTK's caches; the programs carry that themselves,
# since nothing would pull it out of a library.
set(KELVARD_GTK_PROGRAM_SOURCES $<$<BOOL:${KELVARD_SANITIZE}>:${CMAKE_CURRENT_SOURCE_DIR}/lsan_suppressions_gtk.cpp>)

add_executable(kelvard-launcher main_posix.cpp launcher.cpp ${KELVARD_GTK_PROGRAM_SOURCES})
target_link_libraries(kelvard-launcher PRIVATE kelvard_window_gtk)
kelvard_target_flags(kelvard-launcher)

if(KELVARD_BUILD_TESTS)
    # The end-to-end tests' window probe: the launcher window with a status model set by hand.
    add_executable(kelvard-window-probe ${PROJECT_SOURCE_DIR}/tests/e2e/window_probe_gtk.cpp
        ${KELVARD_GTK_PROGRAM_SOURCES})
    target_link_libraries(kelvard-window-probe PRIVATE kelvard_window_gtk)
    kelvard_target_flags(kelvard-window-probe)
endif()
