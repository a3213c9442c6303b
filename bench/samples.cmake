# Sample images for trying zarn out (make run).
add_executable(samples ${CMAKE_CURRENT_SOURCE_DIR}/samples.cpp)
target_compile_options(samples PRIVATE ${ZARN_WARNINGS})
target_include_directories(samples PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(samples PRIVATE zarn_pipeline zarn_pngenc)
