# Windows only: the network back ends (Schannel, WinHTTP with the TUF
# client and the heartbeat's request) against servers that tests/windows/network_test.sh starts on the
# build machine; the script runs the test under wine.
if(WIN32)
  add_executable(windows_network_test windows_network_test.cpp)
  target_link_libraries(windows_network_test PRIVATE vandrel_smtp vandrel_tuf vandrel_http vandrel_test_support
    GTest::gtest GTest::gtest_main)
  # Trusts the test authority in the prefix before the test starts.
  add_executable(windows_trust_ca windows/trust_ca.cpp)
  target_link_libraries(windows_trust_ca PRIVATE shell32 crypt32)
  add_dependencies(windows_network_test windows_trust_ca)
  add_test(NAME windows_network
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/network_test.sh $<TARGET_FILE:windows_network_test>
      $<TARGET_FILE:windows_trust_ca>)
  set_tests_properties(windows_network PROPERTIES TIMEOUT 300)
endif()
