# Locates the native dependencies and stops with a message naming the
# missing piece. Everything comes from Debian's packages, except libcrypto
# 3.5 on Debian 12, which scripts/setup-deps.sh builds into a cache.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(QZ_OPENSSL_ROOT "/var/cache/qz-deps/openssl-3.5" CACHE PATH "Static libcrypto 3.5 built by setup-deps")

function(_qz_openssl_version header out)
  file(STRINGS "${header}" _maj REGEX "^# *define +OPENSSL_VERSION_MAJOR +[0-9]+")
  file(STRINGS "${header}" _min REGEX "^# *define +OPENSSL_VERSION_MINOR +[0-9]+")
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _maj "${_maj}")
  string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _min "${_min}")
  set(${out} "${_maj}.${_min}" PARENT_SCOPE)
endfunction()

if(EXISTS "${QZ_OPENSSL_ROOT}/lib/libcrypto.a" AND EXISTS "${QZ_OPENSSL_ROOT}/include/openssl/opensslv.h")
  _qz_openssl_version("${QZ_OPENSSL_ROOT}/include/openssl/opensslv.h" _qz_ossl_ver)
  add_library(qz_crypto_dep STATIC IMPORTED GLOBAL)
  set_target_properties(qz_crypto_dep PROPERTIES
    IMPORTED_LOCATION "${QZ_OPENSSL_ROOT}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QZ_OPENSSL_ROOT}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
  set(_qz_ossl_where "${QZ_OPENSSL_ROOT} (static)")
else()
  find_package(OpenSSL COMPONENTS Crypto)
  if(NOT OpenSSL_FOUND)
    message(FATAL_ERROR "OpenSSL libcrypto >= 3.5 not found: run scripts/setup-deps.sh (as root)")
  endif()
  _qz_openssl_version("${OPENSSL_INCLUDE_DIR}/openssl/opensslv.h" _qz_ossl_ver)
  add_library(qz_crypto_dep INTERFACE IMPORTED GLOBAL)
  target_link_libraries(qz_crypto_dep INTERFACE OpenSSL::Crypto)
  set(_qz_ossl_where "${OPENSSL_CRYPTO_LIBRARY}")
endif()
if(_qz_ossl_ver VERSION_LESS 3.5)
  message(FATAL_ERROR "OpenSSL >= 3.5 is required for ML-KEM-1024 and ML-DSA-87, found ${_qz_ossl_ver} at ${_qz_ossl_where}: run scripts/setup-deps.sh (as root)")
endif()
message(STATUS "qz: OpenSSL ${_qz_ossl_ver} from ${_qz_ossl_where}")

pkg_check_modules(NGTCP2 IMPORTED_TARGET GLOBAL libngtcp2)
if(NOT NGTCP2_FOUND)
  message(FATAL_ERROR "ngtcp2 >= 1.11 not found (libngtcp2-dev): run scripts/setup-deps.sh (as root)")
endif()
if(NGTCP2_VERSION VERSION_LESS 1.11)
  message(FATAL_ERROR "ngtcp2 >= 1.11 is required, found ${NGTCP2_VERSION}: run scripts/setup-deps.sh (as root)")
endif()
message(STATUS "qz: ngtcp2 ${NGTCP2_VERSION}")

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET GLOBAL libxxhash)
find_package(mimalloc REQUIRED)

if(QZ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QZ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Adds one GoogleTest executable built from the given sources.
function(qz_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
