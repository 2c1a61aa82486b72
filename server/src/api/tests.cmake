# Tests of the middleware layers, the API router and the API server (included by server.cmake).
kelvor_test(kelvor_server_middleware_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../middleware_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mod_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../api_server_test.cc
  LIBS kelvor_server
)
