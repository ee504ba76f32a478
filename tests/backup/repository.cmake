# Repository operations of the restic driver, against the fake restic.
zarvo_add_test(repository_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/repository_test.cpp
  LIBS zarvo_engine zarvo_test_support
  LABELS engine
  TIMEOUT 120)
