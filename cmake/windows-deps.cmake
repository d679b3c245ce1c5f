# The Windows tree's dependencies: static archives from the prefix that
# scripts/windows-deps fills (RODIRAVO_WINDEPS_PREFIX, set by the toolchain
# file) and zlib from Debian's mingw package. Each is a dep:: target of the
# same name as on Linux. pkg-config's files there name import libraries and
# each other's dynamic flags, so the archives and the system libraries they
# need are listed here instead.
if(NOT RODIRAVO_WINDEPS_PREFIX OR NOT EXISTS ${RODIRAVO_WINDEPS_PREFIX}/.complete)
  message(FATAL_ERROR "no Windows dependency prefix: configure with -DRODIRAVO_WINDEPS_PREFIX=$(bash scripts/windows-deps)")
endif()
set(_wd ${RODIRAVO_WINDEPS_PREFIX})

# rodiravo_windows_dep(<name> ARCHIVES a... [SYSTEM lib...] [DEFINES d...] [DEPS dep...])
# Each archive is an imported static library that needs the next one, the
# last the DEPS and SYSTEM libraries: CMake then orders a static link by
# those needs (a bare path would be listed once, wherever it came first).
function(rodiravo_windows_dep name)
  cmake_parse_arguments(ARG "" "" "ARCHIVES;SYSTEM;DEFINES;DEPS" ${ARGN})
  set(_targets "")
  foreach(_a IN LISTS ARG_ARCHIVES)
    if(IS_ABSOLUTE ${_a})
      set(_p ${_a})
    else()
      set(_p ${_wd}/lib/${_a})
    endif()
    if(NOT EXISTS ${_p})
      message(FATAL_ERROR "${_p} missing: rebuild the prefix with scripts/windows-deps")
    endif()
    get_filename_component(_stem ${_p} NAME_WE)
    set(_t windeps::${_stem})
    if(NOT TARGET ${_t})
      add_library(${_t} STATIC IMPORTED GLOBAL)
      set_target_properties(${_t} PROPERTIES IMPORTED_LOCATION ${_p})
    endif()
    list(APPEND _targets ${_t})
  endforeach()
  list(LENGTH _targets _n)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE ${_last})
    list(GET _targets ${_i} _t)
    if(_i LESS _last)
      math(EXPR _j "${_i} + 1")
      list(GET _targets ${_j} _next)
      set_property(TARGET ${_t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${_next})
    else()
      set_property(TARGET ${_t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_DEPS} ${ARG_SYSTEM})
    endif()
  endforeach()
  list(GET _targets 0 _first)
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(dep::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_wd}/include
    INTERFACE_LINK_LIBRARIES ${_first}
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
endfunction()

# The static zlib by its file name: its import library sits beside it.
rodiravo_windows_dep(zlib ARCHIVES /usr/x86_64-w64-mingw32/lib/libz.a)
rodiravo_windows_dep(openssl ARCHIVES libssl.a libcrypto.a SYSTEM ws2_32 crypt32 bcrypt)
rodiravo_windows_dep(sodium ARCHIVES libsodium.a DEFINES SODIUM_STATIC)
rodiravo_windows_dep(cares ARCHIVES libcares.a DEFINES CARES_STATICLIB SYSTEM ws2_32 iphlpapi advapi32)
rodiravo_windows_dep(curl ARCHIVES libcurl.a DEFINES CURL_STATICLIB
  DEPS dep::cares dep::openssl dep::zlib SYSTEM ws2_32 wldap32 crypt32 bcrypt advapi32)
# Linked here as usual (the Linux program opens libcurl at its first request).
add_library(dep::curl_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(dep::curl_headers PROPERTIES INTERFACE_LINK_LIBRARIES dep::curl)
rodiravo_windows_dep(fmt ARCHIVES libfmt.a)
rodiravo_windows_dep(re2 ARCHIVES libre2.a)
rodiravo_windows_dep(png ARCHIVES libpng16.a DEPS dep::zlib)
rodiravo_windows_dep(qrencode ARCHIVES libqrencode.a)
rodiravo_windows_dep(slirp ARCHIVES libslirp.a libglib-2.0.a libintl.a libpcre2-8.a
  SYSTEM ws2_32 iphlpapi winmm ole32 shlwapi uuid)
rodiravo_windows_dep(archive ARCHIVES libarchive_static.a DEFINES LIBARCHIVE_STATIC
  DEPS dep::zlib dep::openssl SYSTEM bcrypt)
rodiravo_windows_dep(miniupnpc ARCHIVES libminiupnpc.a DEFINES MINIUPNP_STATICLIB SYSTEM ws2_32 iphlpapi)

# The LZ4 codec's test reference.
rodiravo_windows_dep(lz4 ARCHIVES liblz4.a)
# The tests' fake HTTP servers: cpp-httplib's single header over Winsock
# (plain HTTP only: no test serves HTTPS).
add_library(dep::httplib INTERFACE IMPORTED GLOBAL)
set_target_properties(dep::httplib PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_wd}/include
  INTERFACE_LINK_LIBRARIES ws2_32)

# Header-only: the prefix links the host's headers in.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_wd}/include)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_wd}/include)
if(RODIRAVO_TESTS)
  find_package(GTest CONFIG REQUIRED PATHS ${_wd}/lib/cmake NO_DEFAULT_PATH)
  enable_testing()
endif()
