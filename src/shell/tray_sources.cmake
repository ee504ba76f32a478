# The tray service, part of the GTK shell. The indicator library is loaded at run time.
include_guard(GLOBAL)
target_sources(zarvo_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tray.cpp)
target_link_libraries(zarvo_shell PUBLIC ${CMAKE_DL_LIBS})
