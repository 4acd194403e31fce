# KelvardLauncher.exe: the GDI window and WinMain over the core, with the program's resources
# (icon group 101, the manifest, the version block). One self-contained file: libgcc,
# libstdc++ and winpthread are linked in, so nothing has to sit beside it.
enable_language(RC)

set(KELVARD_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/resources)

add_library(kelvard_window_win32 STATIC window_win32.cpp)
target_link_libraries(kelvard_window_win32 PUBLIC kelvard::run comctl32 dwmapi gdi32 shell32
    user32)
kelvard_target_flags(kelvard_window_win32)

# add_kelvard_program(name source...): a GUI program over the window with the resources.
function(add_kelvard_program name)
    add_executable(${name} WIN32 ${ARGN} ${KELVARD_RESOURCE_DIR}/launcher.rc)
    target_link_libraries(${name} PRIVATE kelvard_window_win32)
    target_link_options(${name} PRIVATE -mwindows -static -static-libgcc -static-libstdc++
        $<$<CONFIG:Release,MinSizeRel>:-s>)
    if(KELVARD_SPECS_FILE)
        target_link_options(${name} PRIVATE -specs=${KELVARD_SPECS_FILE})
    endif()
    kelvard_target_flags(${name})
endfunction()

# windres finds the icon and the manifest beside the script; rebuild when either changes.
set_source_files_properties(${KELVARD_RESOURCE_DIR}/launcher.rc PROPERTIES
    INCLUDE_DIRECTORIES ${KELVARD_RESOURCE_DIR}
    OBJECT_DEPENDS "${KELVARD_RESOURCE_DIR}/kelvard.ico;${KELVARD_RESOURCE_DIR}/launcher.manifest")

# Some mingw-w64 installations link a default manifest object into every program; the
# launcher brings its own, and a program file holds one. Drop the default through a specs
# file that repeats the compiler's end-file list without it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=default-manifest.o
    OUTPUT_VARIABLE KELVARD_DEFAULT_MANIFEST OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${KELVARD_DEFAULT_MANIFEST}" AND EXISTS "${KELVARD_DEFAULT_MANIFEST}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs
        OUTPUT_VARIABLE KELVARD_SPECS)
    string(REGEX MATCH "\\*endfile:\n[^\n]*" KELVARD_ENDFILE "${KELVARD_SPECS}")
    string(REGEX REPLACE "%{!shared:%:if-exists\\(default-manifest.o%s\\)}" ""
        KELVARD_ENDFILE "${KELVARD_ENDFILE}")
    if(KELVARD_ENDFILE MATCHES "default-manifest")
        message(FATAL_ERROR "Cannot keep the default manifest out of KelvardLauncher.exe")
    endif()
    set(KELVARD_SPECS_FILE ${CMAKE_CURRENT_BINARY_DIR}/no-default-manifest.specs)
    file(WRITE ${KELVARD_SPECS_FILE} "${KELVARD_ENDFILE}\n\n")
endif()

add_kelvard_program(KelvardLauncher main_win32.cpp launcher.cpp)

# The end-to-end tests' window probe: the launcher window with a status model set by hand.
if(KELVARD_TOP_LEVEL)
    add_kelvard_program(kelvard-window-probe ${PROJECT_SOURCE_DIR}/tests/e2e/window_probe_win32.cpp)
    target_link_libraries(kelvard-window-probe PRIVATE shell32)
endif()
