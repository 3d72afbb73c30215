# TUF benchmarks: verifying a large targets role, and downloading a large
# target from a local server beside curl. Run by hand; not part of ctest.
find_package(benchmark REQUIRED)
add_executable(tuf_verify_bench tuf_verify_bench.cpp)
target_link_libraries(tuf_verify_bench PRIVATE vandrel_tuf benchmark::benchmark)

add_executable(tuf_download_bench tuf_download_bench.cpp ${PROJECT_SOURCE_DIR}/tests/tuf_http_server.cpp)
target_include_directories(tuf_download_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tuf_download_bench PRIVATE vandrel_tuf asio OpenSSL::SSL)

add_executable(tuf_verify_memory tuf_verify_memory.cpp)
target_link_libraries(tuf_verify_memory PRIVATE vandrel_tuf)
