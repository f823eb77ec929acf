# The LZMA SDK as a static library from its C sources in ${LZMA_SDK_C},
# multi-threaded match finder on (no Z7_ST). Shared by the programs' build and
# the benchmark probes, so both compress with the same code and options.
find_package(Threads REQUIRED)
add_library(lzmasdk STATIC
  ${LZMA_SDK_C}/LzmaEnc.c ${LZMA_SDK_C}/LzmaDec.c ${LZMA_SDK_C}/LzFind.c ${LZMA_SDK_C}/LzFindMt.c
  ${LZMA_SDK_C}/LzFindOpt.c ${LZMA_SDK_C}/Threads.c ${LZMA_SDK_C}/CpuArch.c ${LZMA_SDK_C}/Alloc.c)
target_include_directories(lzmasdk SYSTEM PUBLIC ${LZMA_SDK_C})
# The SDK stores through unaligned pointers and shifts negative values on
# purpose (both well defined on the compilers and CPUs it targets), so these
# two sanitizer checks would stop every compression.
target_compile_options(lzmasdk PRIVATE -w $<$<BOOL:${ZR_SANITIZE}>:-fno-sanitize=alignment,shift-base>)
target_link_libraries(lzmasdk PUBLIC Threads::Threads)
