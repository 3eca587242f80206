# The fuzz build: every library is instrumented for coverage (-fsanitize=fuzzer-no-link) and each
# target in tests/fuzz links libFuzzer's driver. It needs clang with its libFuzzer runtime; with
# another compiler, or without the runtime, the option is refused with a warning and the build
# goes on without the targets.
set(CSPP11_FUZZ_ENABLED OFF)
if(CSPP11_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]] CSPP11_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CSPP11_HAVE_LIBFUZZER)
    message(WARNING "CSPP11_FUZZ needs clang with libFuzzer (clang, libclang-rt-dev); no fuzz targets")
  else()
    if(NOT CSPP11_SANITIZE)
      message(STATUS "CSPP11_FUZZ: the fuzz targets are built with AddressSanitizer and UndefinedBehaviorSanitizer")
      add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
      add_link_options(-fsanitize=address,undefined)
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
    # The g++ builds hold the code to its warnings; clang's own ones are shown here but do not stop
    # a fuzz build.
    add_compile_options(-Wno-error)
    set(CSPP11_FUZZ_ENABLED ON)
  endif()
endif()
