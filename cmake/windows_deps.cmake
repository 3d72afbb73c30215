# The libraries of a Windows build. The header-only ones (nlohmann-json,
# standalone Asio, spdlog with fmt) come from the build machine's Debian
# packages through a folder that holds links to exactly their headers: the
# cross compiler must never see the rest of /usr/include, which is the
# build machine's C library. zlib and libgcrypt are Debian's mingw-w64 builds.
set(windows_headers ${PROJECT_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${windows_headers})
foreach(h IN ITEMS nlohmann asio asio.hpp spdlog fmt)
  if(NOT EXISTS /usr/include/${h})
    message(FATAL_ERROR "/usr/include/${h} missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${h} ${windows_headers}/${h} SYMBOLIC)
endforeach()

add_library(vandrel_header_only INTERFACE)
target_include_directories(vandrel_header_only SYSTEM INTERFACE ${windows_headers})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE vandrel_header_only)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE vandrel_header_only)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)

# zlib links statically (its licence asks nothing of that).
find_library(ZLIB_STATIC libz.a REQUIRED)
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)
add_library(ZLIB::ZLIB INTERFACE IMPORTED)
target_include_directories(ZLIB::ZLIB SYSTEM INTERFACE ${ZLIB_INCLUDE_DIR})
target_link_libraries(ZLIB::ZLIB INTERFACE ${ZLIB_STATIC})

# libgcrypt (LGPL) links as a DLL that sits beside the executable and can be
# replaced, with libgpg-error beside it; a Windows release ships both.
find_library(GCRYPT_IMPORT_LIBRARY libgcrypt.dll.a REQUIRED)
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_file(GCRYPT_DLL libgcrypt-20.dll PATHS /usr/${VANDREL_MINGW_TRIPLE}/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_file(GPG_ERROR_DLL libgpg-error-0.dll PATHS /usr/${VANDREL_MINGW_TRIPLE}/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(vandrel_gcrypt INTERFACE)
target_include_directories(vandrel_gcrypt SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
target_link_libraries(vandrel_gcrypt INTERFACE ${GCRYPT_IMPORT_LIBRARY})
set(VANDREL_WINDOWS_DLLS ${GCRYPT_DLL} ${GPG_ERROR_DLL})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
file(COPY ${VANDREL_WINDOWS_DLLS} DESTINATION ${PROJECT_BINARY_DIR}/bin)
