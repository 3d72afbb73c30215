vandrel_add_test(config_test SOURCES config_test.cpp LIBS vandrel_app)
