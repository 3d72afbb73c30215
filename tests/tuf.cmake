vandrel_add_test(tuf_core_test SOURCES tuf_core_test.cpp LIBS vandrel_tuf)
vandrel_add_test(tuf_client_test SOURCES tuf_client_test.cpp tuf_http_server.cpp LIBS vandrel_tuf asio)
# test_support's log capture lives in the driver's log; it must follow
# test_support on the link line.
target_link_libraries(tuf_client_test PRIVATE vandrel_test_support vandrel_app OpenSSL::SSL)
add_dependencies(tuf_client_test tuf-conformance-client)
