# The credential store against a real Secret Service on a private bus.
zarvo_add_test(secrets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp
  LIBS zarvo_config zarvo_test_support PkgConfig::LIBSECRET
  KEYRING
  TIMEOUT 180)
