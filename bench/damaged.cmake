add_executable(damaged_bench ${CMAKE_CURRENT_SOURCE_DIR}/damaged_bench.cpp)
target_compile_options(damaged_bench PRIVATE ${ZARN_WARNINGS})
target_include_directories(damaged_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(damaged_bench PRIVATE zarn_bulk zarn_pipeline zarn_pngenc zarn_sysmem)
