# Project-wide CMake helpers.

# Fails the configuration when `target` reaches a GUI library through its link libraries:
# the engine must stay free of GTK, GDK and WebKit.
function(zarvo_forbid_gui target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current MATCHES "(gtk|gdk|webkit|GTK|WEBKIT|appindicator|zarvo_shell|zarvo_lib)")
      message(FATAL_ERROR "${target} must not link GUI code, but reaches ${current}")
    endif()
    if(TARGET ${current})
      get_target_property(libs ${current} INTERFACE_LINK_LIBRARIES)
      get_target_property(type ${current} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(private_libs ${current} LINK_LIBRARIES)
        if(private_libs)
          list(APPEND libs ${private_libs})
        endif()
      endif()
      foreach(lib IN LISTS libs)
        if(lib AND NOT lib MATCHES "^\\$<")
          list(APPEND pending ${lib})
        endif()
      endforeach()
    endif()
  endwhile()
endfunction()

# The one factor of every test deadline: the CTest timeouts below and, passed to each test
# through its environment, every wait inside the tests. Taken from ZARVO_TEST_TIMEOUT_SCALE in
# the environment of the configuration run, else from the cache. The default gives a machine
# running three processes per core the time its slowest steps were measured to need there.
set(ZARVO_TEST_TIMEOUT_SCALE 3 CACHE STRING "Factor of every test deadline (a positive number)")
if(DEFINED ENV{ZARVO_TEST_TIMEOUT_SCALE} AND NOT "$ENV{ZARVO_TEST_TIMEOUT_SCALE}" STREQUAL "")
  set(ZARVO_TEST_TIMEOUT_SCALE "$ENV{ZARVO_TEST_TIMEOUT_SCALE}" CACHE STRING
      "Factor of every test deadline (a positive number)" FORCE)
endif()
if(NOT ZARVO_TEST_TIMEOUT_SCALE MATCHES "^([0-9]+)(\\.([0-9]*))?$")
  message(FATAL_ERROR "ZARVO_TEST_TIMEOUT_SCALE must be a positive number, got "
                      "'${ZARVO_TEST_TIMEOUT_SCALE}'")
endif()
# The factor in thousandths, for CMake's integer arithmetic.
string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 _zarvo_scale_fraction)
math(EXPR ZARVO_TEST_TIMEOUT_SCALE_MILLI "${CMAKE_MATCH_1} * 1000 + ${_zarvo_scale_fraction}")
if(ZARVO_TEST_TIMEOUT_SCALE_MILLI LESS_EQUAL 0)
  message(FATAL_ERROR "ZARVO_TEST_TIMEOUT_SCALE must be a positive number, got "
                      "'${ZARVO_TEST_TIMEOUT_SCALE}'")
endif()

# zarvo_test_timeout(TEST SECONDS)
# Gives TEST a CTest timeout of SECONDS (what a quiet machine needs, with margin) times the
# timeout factor, and the factor itself in its environment. Call it after any other
# ENVIRONMENT setting of the test, in the directory that added it.
function(zarvo_test_timeout test seconds)
  math(EXPR scaled "(${seconds} * ${ZARVO_TEST_TIMEOUT_SCALE_MILLI} + 999) / 1000")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               "ZARVO_TEST_TIMEOUT_SCALE=${ZARVO_TEST_TIMEOUT_SCALE}")
endfunction()

# The virtual display of the window tests and the page bench. It repeats no key: on a loaded machine a key that
# a test presses can stay down past the repeat delay, and the repeats reach the next dialog.
set(ZARVO_XVFB_RUN xvfb-run -a -s "-screen 0 1280x800x24 -r")

# zarvo_add_test(NAME SOURCES ... LIBS ... [KEYRING] [XVFB] [LABELS ...] [TIMEOUT s])
# One GoogleTest program registered as one CTest test; TIMEOUT (300 s when not given) is
# scaled by zarvo_test_timeout. KEYRING runs it inside a private D-Bus
# session with an unlocked keyring; XVFB under a virtual X display as well.
function(zarvo_add_test name)
  cmake_parse_arguments(T "KEYRING;XVFB;NO_GTEST_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  endif()
  target_compile_definitions(${name} PRIVATE
    ZARVO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    ZARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(cmd $<TARGET_FILE:${name}>)
  if(T_KEYRING OR T_XVFB)
    set(cmd dbus-run-session -- ${CMAKE_SOURCE_DIR}/tests/support/with-keyring.sh ${cmd})
  endif()
  if(T_XVFB)
    set(cmd ${ZARVO_XVFB_RUN} ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  zarvo_test_timeout(${name} ${T_TIMEOUT})
endfunction()
