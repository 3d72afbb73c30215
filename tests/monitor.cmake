# What a fleet's monitoring sees of the agent: the metrics file (read by the
# Prometheus client's parser and by promtool), the heartbeat against an
# HTTPS stand-in with the test CA, the run ledger and --status.
vandrel_add_test(status_command_test PORTABLE SOURCES status_command_test.cpp LIBS vandrel_app)
vandrel_add_test(metrics_test PORTABLE SOURCES metrics_test.cpp LIBS vandrel_app)
if(NOT WIN32)
  vandrel_add_test(monitor_test THREADED SOURCES monitor_test.cpp LIBS vandrel_app vandrel_test_log vandrel_smtp_test_server)
  target_compile_definitions(monitor_test PRIVATE
    VANDREL_PING_STUB="${CMAKE_CURRENT_SOURCE_DIR}/support/ping_stub.py"
    VANDREL_READ_METRICS="${CMAKE_CURRENT_SOURCE_DIR}/support/read_metrics.py")
  # The alert rules that ship with the agent, checked and tested by promtool.
  add_test(NAME prometheus_rules
    COMMAND bash -c "promtool check rules \"$0/vandrel-rules.yml\" && cd \"$0\" && promtool test rules vandrel-rules.test.yml"
            ${PROJECT_SOURCE_DIR}/deploy/prometheus)
endif()
