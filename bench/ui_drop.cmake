# Run by hand: how soon a render gives its heavy-work slot back once its
# client has gone.
add_executable(ui_drop ${CMAKE_CURRENT_SOURCE_DIR}/ui_drop.cpp)
target_compile_options(ui_drop PRIVATE ${ZARN_WARNINGS})
target_include_directories(ui_drop PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ui_drop PRIVATE zarn_server zarn_pipeline zarn_pngenc zarn_deps)
