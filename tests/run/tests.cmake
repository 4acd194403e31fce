# In-process runs against tools/testserver.py: the transport, the extractor and whole update
# runs with a recording window. Included by tests/CMakeLists.txt; paths are relative to tests/.
add_kelvard_test(run_tests
    SOURCES
        run/test_server.cpp
        run/transport_test.cpp
    LABELS run)
