# The Windows agent end to end under wine: it backs up with a fake restic,
# mails its reports through Schannel, and updates itself from 5.0 to 5.1
# through WinHTTP, the TUF client and the install batch file run by cmd.exe.
if(WIN32)
  set(e2e_update_host updates.vandrel.test)
  set(e2e_dir ${PROJECT_BINARY_DIR}/bin/e2e)
  # windows_e2e_agent(<target> <version>): the agent built from the sources
  # as they are, but at <version> and for the test's update server
  # (https://updates.vandrel.test, reached through the test's proxy). Only
  # the units that hold the version or the update server are compiled anew;
  # they come before the driver's library, which supplies the rest.
  function(windows_e2e_agent target version)
    file(READ ${PROJECT_SOURCE_DIR}/src/base/app_identity.h identity)
    string(REGEX REPLACE "APP_VERSION = \"[^\"]*\"" "APP_VERSION = \"${version}\"" identity
           "${identity}")
    set(identity_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-identity)
    file(GENERATE OUTPUT ${identity_dir}/base/app_identity.h CONTENT "${identity}")
    # main.cpp beside the version: the folder of the including file is
    # searched first, and src/ holds the real base/app_identity.h.
    configure_file(${PROJECT_SOURCE_DIR}/src/main.cpp ${identity_dir}/main.cpp COPYONLY)
    set(app ${PROJECT_SOURCE_DIR}/src/app)
    add_executable(${target} ${identity_dir}/main.cpp ${app}/settings.cpp
                   ${app}/alerts/report.cpp ${app}/alerts/alert_mail.cpp ${app}/driver/command_line.cpp)
    target_include_directories(${target} BEFORE PRIVATE ${identity_dir})
    target_compile_definitions(${target} PRIVATE
      VANDREL_UPDATE_SERVER="https://${e2e_update_host}"
      VANDREL_SOURCE_APP_DIR="${app}")
    target_link_libraries(${target} PRIVATE vandrel_app)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME main
      RUNTIME_OUTPUT_DIRECTORY ${e2e_dir}/${version})
  endfunction()
  string(REGEX REPLACE "^(.*\\.)?([0-9]+)$" "\\2" last "${VANDREL_APP_VERSION}")
  math(EXPR next_last "${last} + 1")
  string(REGEX REPLACE "[0-9]+$" "${next_last}" next_version "${VANDREL_APP_VERSION}")
  windows_e2e_agent(windows_e2e_agent_current ${VANDREL_APP_VERSION})
  windows_e2e_agent(windows_e2e_agent_next ${next_version})
  add_executable(windows_e2e_fake_restic windows/fake_restic.cpp)
  target_link_libraries(windows_e2e_fake_restic PRIVATE shell32)
  set_target_properties(windows_e2e_fake_restic PROPERTIES OUTPUT_NAME vandrel_windows_64
    RUNTIME_OUTPUT_DIRECTORY ${e2e_dir})
  add_test(NAME windows_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e_test.sh
            ${PROJECT_BINARY_DIR}/bin ${e2e_dir} ${VANDREL_APP_VERSION} ${next_version}
            ${e2e_update_host} ${VANDREL_HOST_PUBLISHER} $<TARGET_FILE:windows_trust_ca>)
  set_tests_properties(windows_e2e PROPERTIES TIMEOUT 300)
endif()
