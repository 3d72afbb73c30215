# The Windows package under wine, in a prefix of its own: built from this
# build's agent (at the e2e test's version and update server), installed
# silently in server mode, started by a restart of the wine session, backing
# up, mailing and updating itself through the service manager; removed
# again; then installed in desktop mode (tests/windows/msi_test.sh).
if(WIN32)
  add_executable(windows_file_sddl windows/file_sddl.cpp)
  target_link_libraries(windows_file_sddl PRIVATE advapi32 shell32)
  # The agents, the fake restic, the update host and the next version come
  # from windows_e2e.cmake, read before this file.
  if(NOT next_version OR NOT e2e_update_host)
    message(FATAL_ERROR "windows_msi.cmake needs windows_e2e.cmake's agents")
  endif()
  add_test(NAME windows_msi
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/msi_test.sh
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/bin ${e2e_dir} ${VANDREL_APP_VERSION}
            ${next_version} ${e2e_update_host} ${VANDREL_HOST_PUBLISHER}
            $<TARGET_FILE:windows_trust_ca> $<TARGET_FILE:windows_file_sddl>
            $<TARGET_FILE:vandrel-setup>)
  set_tests_properties(windows_msi PROPERTIES TIMEOUT 600)
endif()

# Signing with a throw-away certificate (tests/windows/sign_test.sh); no
# wine needed, but the Windows build's files.
if(WIN32)
  add_test(NAME windows_signing
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/sign_test.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR}/bin $<TARGET_FILE:vandrel> $<TARGET_FILE:vandrel-setup>)
  set_tests_properties(windows_signing PROPERTIES TIMEOUT 120)
endif()
