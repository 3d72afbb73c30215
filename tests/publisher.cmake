# The release publisher's update repository, checked with the real TUF client.
vandrel_add_test(publisher_test SOURCES publisher_test.cpp
  LIBS vandrel_publisher vandrel_tuf vandrel_test_https)
