# list_directory on the root of a 200,000-file snapshot, next to restic ls alone.
add_executable(list_dir_bench ${CMAKE_CURRENT_LIST_DIR}/list_dir_bench.cpp)
target_link_libraries(list_dir_bench PRIVATE zarvo_engine)
target_include_directories(list_dir_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
