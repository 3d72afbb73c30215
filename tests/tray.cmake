# The tray icon unit and the driver's SystrayApp, on a private session bus.
if(NOT WIN32)
  add_library(vandrel_tray_test_bus STATIC tray_test_bus.cpp)
  target_link_libraries(vandrel_tray_test_bus PUBLIC vandrel_test_support PkgConfig::SDBUSCPP GTest::gtest)
  vandrel_add_test(tray_icon_test THREADED SOURCES tray_icon_test.cpp LIBS vandrel_tray vandrel_tray_test_bus)
  vandrel_add_test(systray_test THREADED SOURCES systray_test.cpp LIBS vandrel_app vandrel_tray_test_bus)
  # The built agent, end to end with a real panel: a working directory whose
  # parent holds a configuration without repositories.
  set(tray_e2e_work ${CMAKE_CURRENT_BINARY_DIR}/tray_e2e/work)
  file(MAKE_DIRECTORY ${tray_e2e_work})
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tray_e2e/config.json "{\"LOG_LEVEL\": null, \"REPOSITORIES\": []}\n")
  set(tray_e2e_tools Xvfb xfce4-panel xdotool import gdbus xwininfo dbus-daemon)
  set(tray_e2e_ready TRUE)
  foreach(tool IN LISTS tray_e2e_tools)
    find_program(tray_e2e_${tool} ${tool})
    if(NOT tray_e2e_${tool})
      set(tray_e2e_ready FALSE)
    endif()
  endforeach()
  if(tray_e2e_ready)
    add_test(NAME tray_e2e
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tray_e2e.sh $<TARGET_FILE:vandrel> ${tray_e2e_work})
    add_test(NAME tray_e2e_agent_first
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tray_e2e.sh --agent-first $<TARGET_FILE:vandrel>
                     ${tray_e2e_work})
    set_tests_properties(tray_e2e tray_e2e_agent_first PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE LABELS e2e)
  else()
    message(STATUS "tray_e2e: a tool is missing (${tray_e2e_tools}); the test is left out")
  endif()
endif()
# Windows: the icon against wine's notification area on a virtual X display
# of the test's own (tests/windows/tray_test.sh), and once without a display.
if(WIN32)
  add_executable(tray_icon_win32_test tray_icon_win32_test.cpp)
  target_link_libraries(tray_icon_win32_test PRIVATE vandrel_app vandrel_tray vandrel_test_support
    GTest::gtest GTest::gtest_main)
  # Then the agent itself, stopped by taskkill during a backup, with the
  # end-to-end test's fake restic (tests/windows_e2e.cmake).
  add_test(NAME tray_icon_win32 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/tray_test.sh
    $<TARGET_FILE:tray_icon_win32_test> $<TARGET_FILE:vandrel> $<TARGET_FILE:windows_e2e_fake_restic>)
  set_tests_properties(tray_icon_win32 PROPERTIES TIMEOUT 300)
endif()
