# The request frame, its HTTP clients and the Batcher.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
add_library(lv_drive
  ${CMAKE_CURRENT_LIST_DIR}/api.cc
  ${CMAKE_CURRENT_LIST_DIR}/batcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/dns_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/gzip_body.cc
  ${CMAKE_CURRENT_LIST_DIR}/h2_call.cc
  ${CMAKE_CURRENT_LIST_DIR}/h2_conn.cc
  ${CMAKE_CURRENT_LIST_DIR}/h2_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/h2_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/https_target.cc
  ${CMAKE_CURRENT_LIST_DIR}/query.cc
  ${CMAKE_CURRENT_LIST_DIR}/tls_conn.cc)
target_include_directories(lv_drive PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(lv_drive PUBLIC lv_drive_records CURL::libcurl PkgConfig::NGHTTP2
  OpenSSL::SSL ZLIB::ZLIB Threads::Threads)
# ISA-L compresses request bodies (gzip); zlib still decodes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
target_link_libraries(lv_drive PRIVATE PkgConfig::ISAL)
