# The SMTP client, the message builder, the report mail and its outbox, against a real
# SMTP server (aiosmtpd with implicit TLS) and a test CA made at test time.
add_library(vandrel_smtp_test_server STATIC smtp/test_server.cpp)
target_include_directories(vandrel_smtp_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/smtp)
target_link_libraries(vandrel_smtp_test_server PUBLIC vandrel_test_support nlohmann_json::nlohmann_json GTest::gtest)
target_compile_definitions(vandrel_smtp_test_server PRIVATE
  VANDREL_SMTP_SERVER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/smtp/smtp_server.py")

vandrel_add_test(mime_test SOURCES mime_test.cpp LIBS vandrel_smtp)
vandrel_add_test(smtp_client_test SOURCES smtp_client_test.cpp LIBS vandrel_smtp vandrel_smtp_test_server)
vandrel_add_test(report_test THREADED SOURCES report_test.cpp LIBS vandrel_app vandrel_smtp_test_server vandrel_test_log)
vandrel_add_test(mail_outbox_test THREADED SOURCES mail_outbox_test.cpp LIBS vandrel_app vandrel_smtp_test_server vandrel_test_log)
