# Windows only: the network back ends (Schannel, WinHTTP with the TUF
# client) against servers that tests/windows/network_test.sh starts on the
# build machine; the script runs the test under wine.
if(WIN32)
  add_executable(windows_network_test windows_network_test.cpp)
  target_link_libraries(windows_network_test PRIVATE vandrel_smtp vandrel_tuf vandrel_test_support
    crypt32 GTest::gtest GTest::gtest_main)
  add_test(NAME windows_network
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/network_test.sh $<TARGET_FILE:windows_network_test>)
  set_tests_properties(windows_network PROPERTIES TIMEOUT 300)
endif()
