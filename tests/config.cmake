vandrel_add_test(config_test PORTABLE SOURCES config_test.cpp LIBS vandrel_app)
