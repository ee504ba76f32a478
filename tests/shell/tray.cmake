# The tray service: menus, images, the icon registry, and the system backend under a
# virtual display.
zarvo_add_test(shell_tray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp XVFB
               LIBS zarvo_shell zarvo_test_support TIMEOUT 60)
