vandrel_add_test(linux_install_test SOURCES linux_install_test.cpp LIBS vandrel_app vandrel_test_log)
# Calls the real Linux installer in a process of its own.
add_executable(linux_install_helper linux_install_helper.cpp)
target_link_libraries(linux_install_helper PRIVATE vandrel_app)
add_dependencies(linux_install_test linux_install_helper)
target_compile_definitions(linux_install_test PRIVATE LINUX_INSTALL_HELPER="$<TARGET_FILE:linux_install_helper>")
