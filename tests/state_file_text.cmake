# The state files' text, made an entry at a time.
vandrel_add_test(state_file_text_test PORTABLE SOURCES state_file_text_test.cpp LIBS vandrel_app)
