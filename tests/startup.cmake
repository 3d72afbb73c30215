vandrel_add_test(startup_test THREADED SOURCES startup_test.cpp LIBS vandrel_app vandrel_smtp_test_server
                 vandrel_tray_test_bus)
add_dependencies(startup_test vandrel)
