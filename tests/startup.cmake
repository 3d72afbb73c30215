vandrel_add_test(startup_test SOURCES startup_test.cpp LIBS vandrel_app)
add_dependencies(startup_test vandrel)
