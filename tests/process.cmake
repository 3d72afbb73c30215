vandrel_add_test(process_test SOURCES process_test.cpp LIBS vandrel_process)
