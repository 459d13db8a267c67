# The site's metrics: METRICS_ADDR, and what the decorated route table and store count.
web_test(server_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
         LIBS server_metrics test_support LABELS unit)
