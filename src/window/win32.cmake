# KelvardLauncher.exe: the GDI window and WinMain over the core, with the program's resources
# (icon group 101, the manifest, the version block). One self-contained file: libgcc,
# libstdc++ and winpthread are linked in, so nothing has to sit beside it.
enable_language(RC)

set(KELVARD_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/resources)

add_executable(KelvardLauncher WIN32
    window_win32.cpp
    main_win32.cpp
    ${KELVARD_RESOURCE_DIR}/launcher.rc)
set_target_properties(KelvardLauncher PROPERTIES OUTPUT_NAME KelvardLauncher)
target_link_libraries(KelvardLauncher PRIVATE
    kelvard_core comctl32 dwmapi winhttp gdi32 user32)
target_link_options(KelvardLauncher PRIVATE -mwindows -static -static-libgcc -static-libstdc++
    $<$<CONFIG:Release,MinSizeRel>:-s>)
kelvard_target_flags(KelvardLauncher)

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
    target_link_options(KelvardLauncher PRIVATE -specs=${KELVARD_SPECS_FILE})
endif()
