vandrel_add_test(process_test PORTABLE THREADED SOURCES process_test.cpp LIBS vandrel_process)
# The child the tests start: the same program on every platform.
add_executable(process_test_child process_test_child.cpp)
target_link_libraries(process_test_child PRIVATE vandrel_process vandrel_test_support)
add_dependencies(process_test process_test_child)
target_compile_definitions(process_test PRIVATE PROCESS_TEST_CHILD="$<TARGET_FILE:process_test_child>")
