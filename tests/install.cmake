# The install and remove commands, in a scratch root.
add_test(NAME install_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_e2e.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_e2e PROPERTIES TIMEOUT 300)
