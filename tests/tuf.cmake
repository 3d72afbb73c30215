vandrel_add_test(tuf_core_test PORTABLE SOURCES tuf_core_test.cpp LIBS vandrel_tuf)
# The fetchers' common rules, so on Windows too.
vandrel_add_test(fetcher_test PORTABLE SOURCES fetcher_test.cpp LIBS vandrel_tuf)
vandrel_add_test(tuf_client_test THREADED SOURCES tuf_client_test.cpp LIBS vandrel_tuf vandrel_test_https)
if(TARGET tuf_client_test)
  add_dependencies(tuf_client_test tuf-conformance-client)
endif()
vandrel_add_test(digest_pipeline_test PORTABLE THREADED SOURCES digest_pipeline_test.cpp LIBS vandrel_tuf)
