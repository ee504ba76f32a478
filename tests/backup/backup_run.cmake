zarvo_add_test(backup_run_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/backup_run_test.cpp
  LIBS zarvo_engine zarvo_test_support
  LABELS engine
  TIMEOUT 120)
