# The backup run's stream rules, fed a recording of real restic's output.
vandrel_add_test(backup_stream_test SOURCES backup_stream_test.cpp LIBS vandrel_app)
