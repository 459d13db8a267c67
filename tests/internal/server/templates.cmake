# The template set: building rules in scratch directories, and the set built before main.
web_test(server_templates SOURCES ${CMAKE_CURRENT_LIST_DIR}/templates_test.cpp LIBS server LABELS unit)
web_test(server_templates_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/templates_startup_test.cpp
         LIBS server LABELS unit)
