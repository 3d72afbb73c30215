vandrel_add_test(version_test PORTABLE SOURCES version_test.cpp LIBS vandrel_updater)
vandrel_add_test(unpack_test SOURCES unpack_test.cpp LIBS vandrel_updater)
# The tar.gz reader against archives of GNU tar, bsdtar and Python's tarfile.
vandrel_add_test(tar_gz_reader_test SOURCES tar_gz_reader_test.cpp LIBS vandrel_updater)
vandrel_add_test(cache_lock_test PORTABLE THREADED SOURCES cache_lock_test.cpp LIBS vandrel_updater vandrel_process)
# The other process that holds or tries the lock.
add_executable(cache_lock_test_child cache_lock_test_child.cpp)
target_link_libraries(cache_lock_test_child PRIVATE vandrel_updater vandrel_test_support)
add_dependencies(cache_lock_test cache_lock_test_child)
target_compile_definitions(cache_lock_test PRIVATE CACHE_LOCK_TEST_CHILD="$<TARGET_FILE:cache_lock_test_child>")
vandrel_add_test(update_client_test SOURCES update_client_test.cpp LIBS vandrel_updater)
vandrel_add_test(update_check_test THREADED SOURCES update_check_test.cpp LIBS vandrel_app vandrel_test_log)
vandrel_add_test(release_archive_test SOURCES release_archive_test.cpp LIBS vandrel_publisher vandrel_updater)
if(NOT WIN32)
  # The fixtures write their archives with libarchive.
  target_link_libraries(unpack_test PRIVATE LibArchive::LibArchive)
  target_link_libraries(update_client_test PRIVATE LibArchive::LibArchive)
  target_link_libraries(update_check_test PRIVATE LibArchive::LibArchive)
endif()
