zarvo_add_test(restic_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/restic_test.cpp
  LIBS zarvo_engine zarvo_test_support
  LABELS engine
  TIMEOUT 120
  ENV ZARVO_RESTIC_SOURCE=${ZARVO_RESTIC_SOURCE})
