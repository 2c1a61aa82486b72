# The upload pipeline (included by server.cmake): content-defined chunking, the compression
# and hashing stream, and the upload endpoint, all part of kelvor_server.
target_sources(kelvor_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../../chunking/chunking.cc
  ${CMAKE_CURRENT_LIST_DIR}/../../compression/compression.cc
  ${CMAKE_CURRENT_LIST_DIR}/upload_path.cc
)
target_link_libraries(kelvor_server PUBLIC PkgConfig::ZSTD PkgConfig::LZMA PkgConfig::BROTLIENC
                                           OpenSSL::Crypto)

# The decoders are needed by the tests only, to check what the encoders wrote.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

kelvor_test(kelvor_upload_chunking_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../chunking/chunking_test.cc
  LIBS kelvor_server
)
kelvor_test(kelvor_upload_compression_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../../compression/compression_test.cc
  LIBS kelvor_server PkgConfig::BROTLIDEC
)
kelvor_test(kelvor_upload_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_path_test.cc
  LIBS kelvor_server kelvor_database_test_support PkgConfig::BROTLIDEC
)
