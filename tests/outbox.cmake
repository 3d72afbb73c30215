# The outbox of letters and its courier, with a scripted delivery and a clock
# the test moves.
vandrel_add_test(outbox_test PORTABLE THREADED SOURCES outbox_test.cpp LIBS vandrel_outbox)
