# Maintenance and checks: the keys of an entry, restic's commands and output,
# runs against the real restic and a fake one, and their mails.
vandrel_add_test(maintenance_config_test PORTABLE SOURCES maintenance_config_test.cpp LIBS vandrel_app)
vandrel_add_test(maintenance_test THREADED SOURCES maintenance_test.cpp LIBS vandrel_app vandrel_test_log vandrel_smtp_test_server)
vandrel_add_test(maintenance_alerts_test SOURCES maintenance_alerts_test.cpp LIBS vandrel_app vandrel_smtp_test_server)
vandrel_add_test(upkeep_schedule_test PORTABLE THREADED SOURCES upkeep_schedule_test.cpp LIBS vandrel_app)
