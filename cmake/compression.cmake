# Compressed input: each library is optional, so that a build without its
# -dev package still works; such a build names the format it cannot read.
# Compressed files are decompressed in a thread of their own.
#
# cubeflat_link_compression(TARGET VISIBILITY) links TARGET, which compiles
# the engine's decompress.cpp, with the libraries found and tells that file
# which ones through CUBEFLAT_HAVE_* definitions, which it also sets (0 or
# 1) in the caller's scope.
function(cubeflat_link_compression target visibility)
  find_package(Threads REQUIRED)
  target_link_libraries(${target} ${visibility} Threads::Threads)
  find_package(ZLIB)
  find_package(LibLZMA)
  find_package(BZip2)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZSTD QUIET IMPORTED_TARGET libzstd)
  endif()
  set(have_zlib 0)
  set(have_zstd 0)
  set(have_lzma 0)
  set(have_bzip2 0)
  if(ZLIB_FOUND)
    set(have_zlib 1)
    target_link_libraries(${target} ${visibility} ZLIB::ZLIB)
  endif()
  if(ZSTD_FOUND)
    set(have_zstd 1)
    target_link_libraries(${target} ${visibility} PkgConfig::ZSTD)
  else()
    find_path(ZSTD_INCLUDE_DIR zstd.h)
    find_library(ZSTD_LIBRARY zstd)
    if(ZSTD_INCLUDE_DIR AND ZSTD_LIBRARY)
      set(have_zstd 1)
      target_include_directories(${target} PRIVATE ${ZSTD_INCLUDE_DIR})
      target_link_libraries(${target} ${visibility} ${ZSTD_LIBRARY})
    endif()
  endif()
  if(LIBLZMA_FOUND)
    set(have_lzma 1)
    target_link_libraries(${target} ${visibility} LibLZMA::LibLZMA)
  endif()
  if(BZIP2_FOUND)
    set(have_bzip2 1)
    target_link_libraries(${target} ${visibility} BZip2::BZip2)
  endif()
  target_compile_definitions(${target} PRIVATE
    CUBEFLAT_HAVE_ZLIB=${have_zlib} CUBEFLAT_HAVE_ZSTD=${have_zstd}
    CUBEFLAT_HAVE_LZMA=${have_lzma} CUBEFLAT_HAVE_BZIP2=${have_bzip2})
  set(CUBEFLAT_HAVE_ZLIB ${have_zlib} PARENT_SCOPE)
  set(CUBEFLAT_HAVE_ZSTD ${have_zstd} PARENT_SCOPE)
  set(CUBEFLAT_HAVE_LZMA ${have_lzma} PARENT_SCOPE)
  set(CUBEFLAT_HAVE_BZIP2 ${have_bzip2} PARENT_SCOPE)
  message(STATUS "${target} reads compressed input: gzip=${have_zlib} "
                 "zstd=${have_zstd} xz=${have_lzma} bzip2=${have_bzip2}")
endfunction()
