vandrel_add_test(tuf_core_test SOURCES tuf_core_test.cpp LIBS vandrel_tuf)
