zarn_bench(pipeline SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp DEPS zarn_pipeline zarn_pngenc)
target_include_directories(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR})
