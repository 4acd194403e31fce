# In-process runs against tests/support/testserver.py: the transport, the extractor and whole update
# runs with a recording window. Included by tests/CMakeLists.txt; paths are relative to tests/.
add_kelvard_test(run_tests
    SOURCES
        run/test_server.cpp
        run/transport_test.cpp
        run/extract_test.cpp
        run/update_test.cpp
        run/ranges_test.cpp
        run/self_update_test.cpp
    LABELS run)
# The extractor's tests build tar archives with libarchive itself.
find_package(LibArchive REQUIRED)
target_link_libraries(run_tests PRIVATE LibArchive::LibArchive)

# Signed releases are signed here with the release command's own code.
target_link_libraries(run_tests PRIVATE kelvard::release)
