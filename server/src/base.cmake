# kelvor_server_base: configuration, first-run setup, error model, logging.
# Linked by kelvord and kelvoradm.
add_library(kelvor_server_base
  ${CMAKE_CURRENT_LIST_DIR}/config.cc
  ${CMAKE_CURRENT_LIST_DIR}/error.cc
  ${CMAKE_CURRENT_LIST_DIR}/logging.cc
  ${CMAKE_CURRENT_LIST_DIR}/oobe.cc
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cc
)
target_include_directories(kelvor_server_base PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# toml++ is used header-only through config_toml.h (see there), so its packaged target is
# not linked.
target_link_libraries(kelvor_server_base PUBLIC kelvor_token kelvor_core kelvor_options
                      PRIVATE OpenSSL::Crypto)

kelvor_test(kelvor_server_base_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/error_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/logging_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/oobe_test.cc
  LIBS kelvor_server_base
)
target_compile_definitions(kelvor_server_base_test PRIVATE KELVOR_TEST_LINKS_TOKEN=1)
