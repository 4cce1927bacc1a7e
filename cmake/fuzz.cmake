# The fuzz tree: libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer,
# built with clang (-DKESTAL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14). It compiles only the
# sources its targets reach, so that replaying the corpora stays cheap; the regular trees are
# unaffected. Every target is also a CTest entry (label "fuzz") that runs its seed corpus and
# kept regression inputs once.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KESTAL_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14")
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]] KESTAL_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT KESTAL_HAVE_LIBFUZZER)
  message(FATAL_ERROR "clang cannot link libFuzzer: install libclang-rt-14-dev (make deps)")
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(Threads REQUIRED)

set(KESTAL_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
set(KESTAL_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
# clang 14 cannot compile libstdc++ 12's <expected>; the compat directory holds one it can.
set(KESTAL_FUZZ_COMPAT ${KESTAL_FUZZ_DIR}/compat)
set(KESTAL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror)

configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/buildinfo.h @ONLY)

# kestal_fuzz_library(name SOURCES files... DEPS targets...): project sources instrumented for
# coverage (fuzzer-no-link) and the sanitizers.
function(kestal_fuzz_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM L_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} SYSTEM BEFORE PUBLIC ${KESTAL_FUZZ_COMPAT})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${KESTAL_WARNINGS})
  target_compile_options(${name} PUBLIC -fsanitize=fuzzer-no-link ${KESTAL_FUZZ_SANITIZE})
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# Boost.JSON compiled in (header-only form) so that the parser is instrumented too: coverage
# inside it is what leads the fuzzer through JSON syntax.
add_library(kestal_fuzz_boost_json STATIC ${KESTAL_FUZZ_DIR}/boost_json.cpp)
target_compile_options(kestal_fuzz_boost_json PRIVATE -fsanitize=fuzzer-no-link ${KESTAL_FUZZ_SANITIZE})
target_link_libraries(kestal_fuzz_boost_json PUBLIC Boost::headers)

kestal_fuzz_library(kestal_fuzz_common
  SOURCES common/duration.cpp common/json_writer.cpp common/rfc3339.cpp common/strings.cpp
          log/logger.cpp
  DEPS kestal_fuzz_boost_json fmt::fmt Threads::Threads)
kestal_fuzz_library(kestal_fuzz_relay SOURCES common/datagram.cpp relay/protocol.cpp
  DEPS kestal_fuzz_common)
kestal_fuzz_library(kestal_fuzz_pki SOURCES pki/file_util.cpp pki/pem_bundle.cpp pki/x509.cpp
  DEPS kestal_fuzz_common OpenSSL::SSL OpenSSL::Crypto)
kestal_fuzz_library(kestal_fuzz_control SOURCES control/wire.cpp control/state.cpp
  DEPS kestal_fuzz_pki)
kestal_fuzz_library(kestal_fuzz_config
  SOURCES config/address.cpp config/config.cpp config/flags.cpp config/mtu.cpp config/parse.cpp
          config/validate.cpp
  DEPS kestal_fuzz_common)
kestal_fuzz_library(kestal_fuzz_mgmt
  SOURCES metrics/exposition_text.cpp metrics/metric.cpp metrics/metrics.cpp metrics/registry.cpp
          metrics/relay_metrics.cpp metrics/vector.cpp
          mgmt/http.cpp mgmt/http_exchange.cpp mgmt/metrics_access.cpp mgmt/metrics_http.cpp
          mgmt/middleware.cpp mgmt/router.cpp
  DEPS kestal_fuzz_common Boost::headers OpenSSL::Crypto)

# The QUIC packet path: every src/quic source (globbed: the transport is split across files)
# and the relay's connection handling on top, against the system ngtcp2 and GnuTLS.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=1.11 libngtcp2_crypto_gnutls>=1.11)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
file(GLOB KESTAL_FUZZ_QUIC_SRCS CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
     ${CMAKE_SOURCE_DIR}/src/quic/*.cpp)
kestal_fuzz_library(kestal_fuzz_quic
  SOURCES ${KESTAL_FUZZ_QUIC_SRCS} relay/conn_handler.cpp relay/hub.cpp relay/quic_adaptor.cpp
          relay/remote_stream.cpp
  DEPS kestal_fuzz_relay kestal_fuzz_mgmt PkgConfig::NGTCP2 PkgConfig::GNUTLS)
# clang 14's function sanitizer cannot compile coroutines ("Cannot represent a difference
# across sections"); the other checks stay.
target_compile_options(kestal_fuzz_quic PUBLIC -fno-sanitize=function)
# Certificates for the fuzz target's handshakes, made at start-up (they carry validity dates).
add_library(kestal_fuzz_certs STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/test_certs.cpp)
target_include_directories(kestal_fuzz_certs PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(kestal_fuzz_certs PRIVATE ${KESTAL_FUZZ_SANITIZE})
target_link_libraries(kestal_fuzz_certs PUBLIC OpenSSL::Crypto)

add_custom_target(fuzz_targets)

# kestal_fuzz_target(name DEPS libs...): tests/fuzz/<name>.cpp linked with libFuzzer, a replay
# test of tests/fuzz/corpus/<name> and tests/fuzz/regressions/<name>, and the dictionary
# tests/fuzz/<name>.dict when there is one (scripts/fuzz.sh passes it).
function(kestal_fuzz_target name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${KESTAL_FUZZ_DIR}/${name}.cpp)
  target_compile_options(fuzz_${name} PRIVATE ${KESTAL_WARNINGS})
  target_include_directories(fuzz_${name} PRIVATE ${KESTAL_FUZZ_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${T_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${KESTAL_FUZZ_SANITIZE})
  add_dependencies(fuzz_targets fuzz_${name})
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-replay.sh $<TARGET_FILE:fuzz_${name}>
            ${KESTAL_FUZZ_DIR}/corpus/${name} ${KESTAL_FUZZ_DIR}/regressions/${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

enable_testing()
kestal_fuzz_target(relay_envelope DEPS kestal_fuzz_relay)
kestal_fuzz_target(stream_message DEPS kestal_fuzz_relay)
kestal_fuzz_target(coordinator_answers DEPS kestal_fuzz_control kestal_fuzz_relay)
kestal_fuzz_target(trust_bundle DEPS kestal_fuzz_pki)
kestal_fuzz_target(relay_state DEPS kestal_fuzz_control)
kestal_fuzz_target(config_load DEPS kestal_fuzz_config)
kestal_fuzz_target(mgmt_request DEPS kestal_fuzz_mgmt)
kestal_fuzz_target(quic_packets DEPS kestal_fuzz_quic kestal_fuzz_certs)
