vandrel_add_test(backup_test SOURCES backup_test.cpp LIBS vandrel_app vandrel_test_log)
