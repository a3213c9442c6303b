add_executable(memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/memory_bench.cpp)
target_compile_options(memory_bench PRIVATE ${ZARN_WARNINGS})
target_include_directories(memory_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(memory_bench PRIVATE zarn_pipeline zarn_pngenc fmt::fmt)
