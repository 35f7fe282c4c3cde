# libFuzzer targets (tests/fuzz): a build of their own with clang, AddressSanitizer and UBSan.
option(PRINT_AGENT_FUZZ "Build the libFuzzer targets (clang 16 or later)" OFF)
if(PRINT_AGENT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "The fuzz build needs clang 16 or later: tests/fuzz/run.sh configures it with this release's clang")
  endif()
  # libstdc++ 12 offers std::expected only when __cpp_concepts reads 202002; clang 16 implements
  # what that header needs (conditionally trivial special members) but still reports 201907.
  # Clang 19 reports 202002 itself, and warns when it is redefined.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
  # Everything is instrumented for coverage; only the targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
