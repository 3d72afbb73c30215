vandrel_add_test(word_split_test PORTABLE SOURCES word_split_test.cpp LIBS vandrel_app)
