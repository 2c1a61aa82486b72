# Compiler flags shared by every target: the one place where warnings are set.
add_library(kelvor_options INTERFACE)
target_compile_options(kelvor_options INTERFACE
  -Wall -Wextra -Wpedantic
  # g++ 12 reports coroutine frame allocation as mismatched new/delete at -O2.
  -Wno-mismatched-new-delete)
target_compile_definitions(kelvor_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  # toml++ reports parse failures as values; include it only through the wrapper
  # header of the configuration loader, which also disables its asserts.
  TOML_EXCEPTIONS=0)
if(KELVOR_WERROR)
  target_compile_options(kelvor_options INTERFACE -Werror)
endif()
if(KELVOR_SANITIZE)
  target_compile_options(kelvor_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    # Sanitizer instrumentation makes g++ 12 report false maybe-uninitialized warnings
    # inside Boost.Beast's parser.
    -Wno-maybe-uninitialized)
  target_link_options(kelvor_options INTERFACE -fsanitize=address,undefined)
endif()
if(KELVOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVOR_FUZZ needs clang (libFuzzer): configure with CXX=clang++-14")
  endif()
  # Without the function-type check: with the fuzzer's instrumentation, clang 14 fails on
  # coroutines with it ("Cannot represent a difference across sections").
  target_compile_options(kelvor_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  # Asio's coroutine support, stated rather than left to its compiler detection.
  target_compile_definitions(kelvor_options INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1)
  target_link_options(kelvor_options INTERFACE -fsanitize=address,undefined)
endif()
