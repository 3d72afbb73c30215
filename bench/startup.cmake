add_executable(bench_startup startup.cpp)
target_compile_definitions(bench_startup PRIVATE VANDREL_AGENT="$<TARGET_FILE:vandrel>")
add_dependencies(bench_startup vandrel)
