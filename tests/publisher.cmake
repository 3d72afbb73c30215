# The release publisher's update repository, checked with the real TUF client.
vandrel_add_test(publisher_test SOURCES publisher_test.cpp
  LIBS vandrel_publisher vandrel_tuf vandrel_test_https)
# The release_archive target's file name follows APP_VERSION in the source.
add_test(NAME release_archive_follows_app_version
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/release_archive_version.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(release_archive_follows_app_version PROPERTIES TIMEOUT 300)
