vandrel_add_test(log_test SOURCES log_test.cpp LIBS vandrel_app)
