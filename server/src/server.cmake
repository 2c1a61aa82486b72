# kelvor_server: shared state, middleware, API and collector; kelvord, the server program.
add_library(kelvor_server
  ${CMAKE_CURRENT_LIST_DIR}/cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/lib.cc
  ${CMAKE_CURRENT_LIST_DIR}/middleware.cc
  ${CMAKE_CURRENT_LIST_DIR}/access/http.cc
  ${CMAKE_CURRENT_LIST_DIR}/nix_manifest/mod.cc
  ${CMAKE_CURRENT_LIST_DIR}/nix_manifest/serializer.cc
  ${CMAKE_CURRENT_LIST_DIR}/narinfo/narinfo.cc
  ${CMAKE_CURRENT_LIST_DIR}/api/binary_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/api/response_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/api/mod.cc
  ${CMAKE_CURRENT_LIST_DIR}/api/v1/cache_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/api/v1/get_missing_paths.cc
  ${CMAKE_CURRENT_LIST_DIR}/api_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/gc.cc
)
target_link_libraries(kelvor_server
  PUBLIC kelvor_server_base kelvor_http kelvor_database kelvor_storage kelvor_core kelvor_options)

# The upload pipeline: chunking, compression and the upload endpoint, with their tests.
include(${CMAKE_CURRENT_LIST_DIR}/api/v1/upload_path.cmake)

add_executable(kelvord ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(kelvord PRIVATE kelvor_server)

kelvor_test(kelvor_server_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lib_test.cc LIBS kelvor_server)
kelvor_test(kelvor_server_gc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gc_test.cc
  LIBS kelvor_server kelvor_database_test_support)

# Tests of the middleware, the API router and the API server.
include(${CMAKE_CURRENT_LIST_DIR}/api/tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/api/v1/tests.cmake)

# Tests of the manifest writer, the narinfo, the cache access check and the binary-cache routes.
kelvor_test(kelvor_server_manifest_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/nix_manifest/serializer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/narinfo/narinfo_test.cc
  LIBS kelvor_server
)
kelvor_test(kelvor_server_binary_cache_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/api/binary_cache_testing.cc
    ${CMAKE_CURRENT_LIST_DIR}/access/http_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/api/binary_cache_test.cc
  LIBS kelvor_server kelvor_database_test_support
)
kelvor_test(kelvor_server_response_cache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api/response_cache_test.cc
  LIBS kelvor_server kelvor_database_test_support
)
