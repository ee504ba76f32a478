# Start-up time (exec to the page's first paint) and idle memory of the program, next to a
# bare GTK + WebKit window showing the same page. Run bench/startup.py (see its header).
if(NOT TARGET zarvo_lib)
  return()  # an engine-only build has no program
endif()
add_executable(startup_bench_app ${CMAKE_CURRENT_LIST_DIR}/startup_app.cpp)
target_link_libraries(startup_bench_app PRIVATE zarvo_lib)
target_include_directories(startup_bench_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})

add_executable(startup_bench_bare ${CMAKE_CURRENT_LIST_DIR}/startup_bare.cpp)
target_link_libraries(startup_bench_bare PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
target_compile_definitions(startup_bench_bare PRIVATE ZARVO_UI_DIR="${CMAKE_SOURCE_DIR}/ui")
