zarn_bench(metric SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metric_bench.cpp DEPS zarn_metric)
