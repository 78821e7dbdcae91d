# Instrumentation that every object of a build must share: the sanitizer runtimes and libFuzzer's
# coverage see only code compiled with their flags, and the C parser is where untrusted bytes
# land first. C and C++ targets alike link this, so it carries nothing language-specific.
add_library(qg_instrumentation INTERFACE)
if(QG_SANITIZE STREQUAL "address")
    set(QG_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QG_SANITIZE STREQUAL "thread")
    # asio uses standalone fences, which TSan cannot model; g++ warns about each one.
    set(QG_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
elseif(NOT QG_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QG_SANITIZE must be empty, 'address' or 'thread'")
endif()
target_compile_options(qg_instrumentation INTERFACE ${QG_SANITIZER_FLAGS})
target_link_options(qg_instrumentation INTERFACE ${QG_SANITIZER_FLAGS})
if(QG_FUZZ)
    # Coverage feedback from the libraries too, not only from the fuzz targets' own files:
    # without it the fuzzer cannot see its way into the parsers.
    target_compile_options(qg_instrumentation INTERFACE -fsanitize=fuzzer-no-link)
endif()

# One interface target carries the warnings, defines and instrumentation of every project target.
add_library(qg_options INTERFACE)
target_compile_features(qg_options INTERFACE cxx_std_20)
target_compile_options(qg_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${QG_WERROR}>>:-Werror>)
# Standalone asio, without Boost. Its choice of aligned_alloc depends on which standard header
# came first in a file, so two files could pair aligned_alloc with operator delete: keep it off.
target_compile_definitions(qg_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(qg_options INTERFACE qg_instrumentation)
