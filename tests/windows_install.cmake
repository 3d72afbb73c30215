vandrel_add_test(windows_install_test PORTABLE SOURCES windows_install_test.cpp
  LIBS vandrel_app vandrel_test_log)
if(WIN32)
  # The batch file run by cmd.exe, with stand-ins for robocopy (as
  # robocopy.exe, first on the PATH) and for the agent's main.exe.
  set(stand_in_dir ${PROJECT_BINARY_DIR}/bin/stand-ins)
  add_executable(robocopy_stand_in windows/robocopy_stand_in.cpp)
  add_executable(main_stand_in windows/main_stand_in.cpp)
  set_target_properties(robocopy_stand_in PROPERTIES OUTPUT_NAME robocopy
    RUNTIME_OUTPUT_DIRECTORY ${stand_in_dir})
  set_target_properties(main_stand_in PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${stand_in_dir})
  target_link_libraries(robocopy_stand_in PRIVATE shell32)
  vandrel_add_test(windows_install_batch_test PORTABLE SOURCES windows_install_batch_test.cpp
    LIBS vandrel_app)
  add_dependencies(windows_install_batch_test robocopy_stand_in main_stand_in)
  target_compile_definitions(windows_install_batch_test PRIVATE
    VANDREL_STAND_IN_DIR="${stand_in_dir}")
endif()
