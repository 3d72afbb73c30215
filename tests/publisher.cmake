# The release publisher's update repository, checked with the real TUF client.
vandrel_add_test(publisher_test SOURCES publisher_test.cpp tuf_http_server.cpp
  LIBS vandrel_publisher vandrel_tuf asio)
target_link_libraries(publisher_test PRIVATE vandrel_test_support vandrel_app OpenSSL::SSL)
