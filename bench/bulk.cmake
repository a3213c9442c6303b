add_executable(bulk_bench ${CMAKE_CURRENT_SOURCE_DIR}/bulk_bench.cpp)
target_compile_options(bulk_bench PRIVATE ${ZARN_WARNINGS})
target_include_directories(bulk_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bulk_bench PRIVATE zarn_bulk zarn_pipeline zarn_pngenc zarn_sysmem)
