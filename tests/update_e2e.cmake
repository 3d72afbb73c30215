# The self-update end to end: publisher, HTTPS server with a test CA, the
# start-up update check with the real TUF client and Linux installer.
vandrel_add_test(update_e2e_test SOURCES update_e2e_test.cpp
  LIBS vandrel_publisher vandrel_tuf vandrel_test_https)
add_executable(update_e2e_helper update_e2e_helper.cpp)
target_link_libraries(update_e2e_helper PRIVATE vandrel_app)
add_dependencies(update_e2e_test update_e2e_helper vandrel-publish)
target_compile_definitions(update_e2e_test PRIVATE UPDATE_E2E_HELPER="$<TARGET_FILE:update_e2e_helper>")
