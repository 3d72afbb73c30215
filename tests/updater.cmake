vandrel_add_test(version_test SOURCES version_test.cpp LIBS vandrel_updater)
vandrel_add_test(unpack_test SOURCES unpack_test.cpp LIBS vandrel_updater)
vandrel_add_test(cache_lock_test SOURCES cache_lock_test.cpp LIBS vandrel_updater)
vandrel_add_test(update_client_test SOURCES update_client_test.cpp LIBS vandrel_updater)
vandrel_add_test(update_check_test SOURCES update_check_test.cpp LIBS vandrel_app)
vandrel_add_test(release_archive_test SOURCES release_archive_test.cpp LIBS vandrel_publisher vandrel_updater)
# The test support's log capture lives in the driver's log; static
# libraries need it after the support library on the link line.
foreach(t IN ITEMS version_test unpack_test cache_lock_test update_client_test release_archive_test)
  target_link_libraries(${t} PRIVATE vandrel_app)
endforeach()
