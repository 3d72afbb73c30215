vandrel_add_test(log_test PORTABLE THREADED SOURCES log_test.cpp LIBS vandrel_base vandrel_test_log)
