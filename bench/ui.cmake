add_executable(ui_bench ${CMAKE_CURRENT_SOURCE_DIR}/ui_bench.cpp)
target_compile_options(ui_bench PRIVATE ${ZARN_WARNINGS})
target_include_directories(ui_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ui_bench PRIVATE zarn_server zarn_pipeline zarn_pngenc zarn_deps)
