# Tests of the cache-management and missing-paths endpoints, served over loopback on SQLite
# and, when KELVOR_TEST_DATABASE_URL is set, PostgreSQL (included by server.cmake).
kelvor_test(kelvor_server_api_v1_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_server.cc
    ${CMAKE_CURRENT_LIST_DIR}/cache_config_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/get_missing_paths_test.cc
  LIBS kelvor_server kelvor_database_test_support
)
