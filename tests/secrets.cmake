vandrel_add_test(secrets_test SOURCES secrets_test.cpp LIBS vandrel_app)
