# Run by hand: "zarn ui" under busy clients, then a clear; prints its memory.
add_executable(ui_soak ${CMAKE_CURRENT_SOURCE_DIR}/ui_soak.cpp)
target_compile_options(ui_soak PRIVATE ${ZARN_WARNINGS})
target_include_directories(ui_soak PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(ui_soak PRIVATE ZARN_BINARY="$<TARGET_FILE:zarn>")
target_link_libraries(ui_soak PRIVATE zarn_pipeline zarn_pngenc zarn_base_testing fmt::fmt Threads::Threads)
add_dependencies(ui_soak zarn)
