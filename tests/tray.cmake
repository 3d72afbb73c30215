# The tray icon unit and the driver's SystrayApp, on a private session bus.
if(TARGET vandrel_tray AND NOT WIN32)
  add_library(vandrel_tray_test_bus STATIC tray_test_bus.cpp)
  # test_support uses the log of vandrel_app, so that comes after it.
  target_link_libraries(vandrel_tray_test_bus PUBLIC vandrel_test_support vandrel_app PkgConfig::SDBUSCPP GTest::gtest)
  vandrel_add_test(tray_icon_test SOURCES tray_icon_test.cpp LIBS vandrel_tray vandrel_tray_test_bus)
  vandrel_add_test(systray_test SOURCES systray_test.cpp LIBS vandrel_app vandrel_tray_test_bus)
endif()
