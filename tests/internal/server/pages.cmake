# The page handlers' own logic that needs no database: the article number from the route.
web_test(pages_article_id SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_article_id_test.cpp LIBS server LABELS unit)
# The pages over a fake store: routes to queries, failure statuses, rendering failures.
web_test(server_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp LIBS server test_support LABELS unit)
# XML text, addresses, descriptions, day names and conditional GET of the feed and day pages.
web_test(server_feed_parts SOURCES ${CMAKE_CURRENT_LIST_DIR}/feed_parts_test.cpp LIBS server test_support LABELS unit)
# The feed and the sitemap of hostile records, read by python3's XML parser.
web_test(server_feed_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/feed_xml_test.cpp LIBS server LABELS unit)
# The site fuzzer's corpus and reproducers, replayed through its entry point without libFuzzer.
web_test(server_fuzz_site_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_site_replay_test.cpp
         ${CMAKE_SOURCE_DIR}/fuzz/site/fuzz_site.cpp LIBS server LABELS unit)
# One Pages object serving from many threads.
web_test(server_pages_concurrency SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_concurrency_test.cpp LIBS server test_support
         LABELS concurrency)
# A listing's cards: one buffer for all their texts (a counting operator new).
web_test(server_cards_alloc SOURCES ${CMAKE_CURRENT_LIST_DIR}/cards_alloc_test.cpp LIBS server test_counting_new LABELS unit)
