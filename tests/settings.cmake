vandrel_add_test(settings_test PORTABLE SOURCES settings_test.cpp LIBS vandrel_app)
# Prints the settings of the run it is part of; copied into a fake release.
add_executable(settings_probe settings_probe.cpp)
target_link_libraries(settings_probe PRIVATE vandrel_app)
add_dependencies(settings_test settings_probe)
target_compile_definitions(settings_test PRIVATE SETTINGS_PROBE="$<TARGET_FILE:settings_probe>")
