# New owner-only files (base/owner_only_file.h) on POSIX: modes, links and
# failed writes are this platform's.
vandrel_add_test(owner_only_file_test SOURCES owner_only_file_test.cpp LIBS vandrel_base)
