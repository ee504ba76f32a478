zarvo_add_test(runtime_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_test.cpp
  LIBS zarvo_shell_core zarvo_test_support
  LABELS shell_core
  TIMEOUT 60)
zarvo_add_test(process_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/process_test.cpp
  LIBS zarvo_shell_core zarvo_test_support
  LABELS shell_core
  TIMEOUT 60)
