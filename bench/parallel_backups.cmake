add_executable(bench_parallel_backups parallel_backups.cpp)
target_compile_definitions(bench_parallel_backups PRIVATE VANDREL_AGENT="$<TARGET_FILE:vandrel>")
add_dependencies(bench_parallel_backups vandrel)
