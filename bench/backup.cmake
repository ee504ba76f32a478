# Memory of a backup that floods its output, and the cost of run_backup next to restic alone.
add_executable(backup_bench ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp)
target_link_libraries(backup_bench PRIVATE zarvo_engine)
target_include_directories(backup_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(backup_bench PRIVATE ZARVO_RESTIC_PATH="${ZARVO_RESTIC_SOURCE}")
