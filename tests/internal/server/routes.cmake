# The site's route table as CreateRoutes builds it.
web_test(server_routes SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes_test.cpp LIBS server test_support LABELS unit)
