# The GTK shell: plain unit tests, services under Xvfb, and the real window driven by WebDriver.
zarvo_add_test(shell_embedded_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/embedded_test.cpp
  LIBS zarvo_shell zarvo_test_support
  LABELS shell
  TIMEOUT 60)
zarvo_embed_page(shell_embedded_test DIR page NAME test_page_files
  index.html app.js style.css data/blob.bin)

zarvo_add_test(shell_services_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/services_test.cpp
  LIBS zarvo_shell zarvo_test_support
  XVFB
  LABELS shell
  TIMEOUT 120)

add_executable(shell_test_app ${CMAKE_CURRENT_SOURCE_DIR}/shell_test_app.cpp)
target_link_libraries(shell_test_app PRIVATE zarvo_shell)
zarvo_embed_page(shell_test_app DIR page NAME test_page_files
  index.html app.js style.css data/blob.bin)

# WebDriver drives the real window; it needs the automation build.
if(ZARVO_TEST_AUTOMATION)
  add_test(NAME shell_driver_test
    COMMAND xvfb-run -a -s "-screen 0 1280x800x24"
            dbus-run-session -- ${CMAKE_SOURCE_DIR}/tests/support/with-keyring.sh
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell_driver_test.py
            $<TARGET_FILE:shell_test_app> ${CMAKE_CURRENT_SOURCE_DIR}/page)
  set_tests_properties(shell_driver_test PROPERTIES TIMEOUT 180 LABELS shell)
endif()
