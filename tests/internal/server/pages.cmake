# The page handlers' own logic that needs no database: the article number from the route.
web_test(pages_article_id SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_article_id_test.cpp LIBS server LABELS unit)
# The pages over a fake store: routes to queries, failure statuses, rendering failures.
web_test(server_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp LIBS server LABELS unit)
