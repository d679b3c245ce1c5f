# Small helpers shared by every component's CMakeLists.txt.

# rodiravo_not_on_windows(<name> <library>): cmake/windows-deps.cmake defines
# what the Windows tree has; a Linux library asked for there fails the link
# of whatever uses it, by name, and the rest of the tree still configures.
function(rodiravo_not_on_windows name lib)
  message(STATUS "${lib}: Linux only, not in the Windows tree")
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(dep::${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${lib}-is-linux-only")
endfunction()

function(rodiravo_require_pkg name module debpkg)
  if(TARGET dep::${name})
    return()
  endif()
  if(WIN32)
    rodiravo_not_on_windows(${name} ${module})
    return()
  endif()
  pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${module} not found: apt-get install ${debpkg}")
  endif()
  add_library(dep::${name} ALIAS PkgConfig::${name})
endfunction()

# rodiravo_library(<target> SOURCES ... [DEPS ...])
# One static library per folder; includes are rooted at the project top
# ("internal/base/errors.hpp").
# Its C++ sources compile in batches of RODIRAVO_LIB_BATCH (see
# rodiravo_batch_sources). A file with compile flags of its own (set with
# set_source_files_properties) is named in RODIRAVO_UNBATCHED before the
# call and keeps its own object; the configure fails for one that is not.
function(rodiravo_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(_batched "")
  set(_own "")
  foreach(_f IN LISTS ARG_SOURCES)
    get_filename_component(_n ${_f} NAME)
    if(_n IN_LIST RODIRAVO_UNBATCHED)
      list(APPEND _own ${_f})
    else()
      list(APPEND _batched ${_f})
    endif()
  endforeach()
  rodiravo_batch_sources(_sources ${target} ${RODIRAVO_LIB_BATCH} ${_batched})
  add_library(${target} STATIC ${_sources} ${_own})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY RODIRAVO_LIBRARIES ${target})
  if(TARGET rodiravo_pch_lib)
    target_precompile_headers(${target} REUSE_FROM rodiravo_pch_lib)
  elseif(TARGET rodiravo_pch_lib_code)
    rodiravo_use_clang_pch(${target} lib)
  endif()
endfunction()

# rodiravo_batch_sources(<out-var> <name> <source>...): a test program's C++
# sources in batches of RODIRAVO_TEST_BATCH, each batch one generated file
# that includes its sources by their path from the project top. A test file
# spends most of its compile on GoogleTest and the tree's own headers; a
# batch parses them once. Relative includes keep the generated text the same
# in every checkout, so ccache still hits from a fresh clone (CMake's own
# unity files name absolute paths). Files of one batch share one translation
# unit: two file-local helpers of one name clash. Same signatures fail the
# compile; scripts/batch-clashes finds the other kind (silent overloads).
function(rodiravo_batch_sources out name size)
  set(_srcs "")
  set(_rest "")
  foreach(_f IN LISTS ARGN)
    if(WIN32 AND _f MATCHES "_windows(_test|_concurrency_test)?\\.cpp$")
      # <windows.h> defines macros over plain names (GetObject, DELETE):
      # a file that includes it keeps them in its own object.
      list(APPEND _rest ${_f})
    elseif(_f MATCHES "\\.cpp$")
      list(APPEND _srcs ${_f})
    else()
      list(APPEND _rest ${_f})
    endif()
  endforeach()
  list(LENGTH _srcs _n)
  if(size LESS_EQUAL 1 OR _n LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_files "")
  set(_text "")
  set(_count 0)
  set(_batch 0)
  foreach(_f IN LISTS _srcs)
    get_filename_component(_abs ${_f} ABSOLUTE)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    string(APPEND _text "#include \"${_rel}\"\n")
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL size)
      set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch${_batch}.cpp)
      file(CONFIGURE OUTPUT ${_file} CONTENT "${_text}" @ONLY)
      list(APPEND _files ${_file})
      set(_text "")
      set(_count 0)
      math(EXPR _batch "${_batch} + 1")
    endif()
  endforeach()
  if(_count GREATER 0)
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch${_batch}.cpp)
    file(CONFIGURE OUTPUT ${_file} CONTENT "${_text}" @ONLY)
    list(APPEND _files ${_file})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes an included file for a header and warns of its types that
    # use an anonymous namespace.
    set_property(SOURCE ${_files} APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  if(RODIRAVO_TEST_BATCH_DEBUG)
    # Last on the line, so it wins over the build type's -g flags.
    set_property(SOURCE ${_files} APPEND PROPERTY COMPILE_OPTIONS -g)
  endif()
  # The originals stay listed (not compiled) so IDEs and globs still see them.
  set_source_files_properties(${_srcs} PROPERTIES HEADER_FILE_ONLY ON)
  foreach(_f IN LISTS _srcs)
    get_filename_component(_abs ${_f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY RODIRAVO_BATCHED "${CMAKE_CURRENT_SOURCE_DIR}|${_abs}")
  endforeach()
  set(${out} ${_files} ${_srcs} ${_rest} PARENT_SCOPE)
endfunction()

# rodiravo_test(<name> SOURCES ... [DEPS ...] [LABELS unit|system|concurrency ...] [TIMEOUT s]
#               [SHARDS n] [BATCH n])
# BATCH caps the batch size below RODIRAVO_TEST_BATCH for this program.
# SHARDS splits a long program's tests over n ctest entries <name>_shardI
# (GoogleTest's own sharding), which ctest runs side by side and, knowing
# them long, starts first.
function(rodiravo_test name)
  if(NOT RODIRAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS;BATCH" "SOURCES;DEPS;LABELS" ${ARGN})
  set(_batch_size ${RODIRAVO_TEST_BATCH})
  if(ARG_BATCH AND ARG_BATCH LESS _batch_size)
    set(_batch_size ${ARG_BATCH})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${RODIRAVO_TIMEOUT_SCALE}")
  rodiravo_batch_sources(_sources ${name} ${_batch_size} ${ARG_SOURCES})
  # The folder's fixtures by an absolute path compiled in (the program passes
  # from any working folder), in one small file of its own: the checkout's
  # path stays out of every other object, which still hit the cache from
  # another checkout.
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
    set(_td ${CMAKE_CURRENT_BINARY_DIR}/${name}_testdata.cpp)
    file(CONFIGURE OUTPUT ${_td} CONTENT
      "namespace rodiravo::testing {\nconst char* TestdataDir() { return \"${CMAKE_CURRENT_SOURCE_DIR}/testdata\"; }\n}\n")
    list(APPEND _sources ${_td})
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} rodiravo_tools_testmain Threads::Threads)
  rodiravo_test_flags(${name})
  if(TARGET rodiravo_pch_test)
    target_precompile_headers(${name} REUSE_FROM rodiravo_pch_test)
  elseif(TARGET rodiravo_pch_test_code)
    rodiravo_use_clang_pch(${name} test)
  endif()
  if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
    math(EXPR _last "${ARG_SHARDS} - 1")
    foreach(_i RANGE ${_last})
      add_test(NAME ${name}_shard${_i} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${name}_shard${_i} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST 1000
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_i}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    # A fresh tree has no timings yet: the system programs, which take
    # longest, start before the unit tests.
    if("system" IN_LIST ARG_LABELS)
      set_tests_properties(${name} PROPERTIES COST 100)
    endif()
  endif()
  if("unit" IN_LIST ARG_LABELS)
    add_dependencies(rodiravo_unit_tests ${name})
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(rodiravo_concurrency_tests ${name})
  endif()
endfunction()

function(rodiravo_test_flags target)
  if(RODIRAVO_TEST_CXX_FLAGS)
    separate_arguments(_f UNIX_COMMAND "${RODIRAVO_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${_f}>")
  endif()
endfunction()

# rodiravo_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built only with RODIRAVO_FUZZ.
function(rodiravo_fuzz name)
  if(NOT RODIRAVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(rodiravo_fuzz_targets ${name})
endfunction()

# rodiravo_bench(<component> SOURCES ... DEPS ...): bench/bench_<component>.
function(rodiravo_bench component)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${component} ${ARG_SOURCES})
  target_link_libraries(bench_${component} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(bench_${component} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(bench_${component} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# rodiravo_other_platform(<out-var> <file name>): whether a file belongs to
# another platform than the tree's, by the platform word before its suffix
# or its test suffix (netctl_windows.cpp, memory_linux_test.cpp,
# memory_linux_concurrency_test.cpp).
function(rodiravo_other_platform out name)
  if(WIN32)
    set(_words linux|darwin)
  else()
    set(_words windows|darwin)
  endif()
  if(name MATCHES "_(${_words})(_test|_concurrency_test|_system_test)?\\.cpp$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# rodiravo_component(<target> [DEPS ...] [TEST_DEPS ...] [EXCLUDE ...] [CONCURRENCY ...] [SYSTEM_SHARDS n]
#                    [SUBDIRS ...])
# The usual folder: every *.cpp is a source of the library except tests and
# other platforms' files (see rodiravo_other_platform); *_test.cpp form
# <target>_test (label unit), *_concurrency_test.cpp form
# <target>_concurrency_test (labels unit, concurrency), *_system_test.cpp form
# <target>_system_test (label system: namespaces, daemons, root; Linux
# only). EXCLUDE
# names files of the folder that belong to no target here (a program's main).
# CONCURRENCY names *_test.cpp files that run several threads but keep their
# name: they join <target>_concurrency_test, so TSan sees them too.
# SUBDIRS names sub-folders whose files belong to the same targets (a large
# folder grouped by family); EXCLUDE and CONCURRENCY then name a sub-folder's
# file by its path from the folder ("host/host_dns_test.cpp").
# WINDOWS_TEST_BATCH n caps the unit test programs' batches at n files in the
# Windows tree. ld.bfd's COFF linker looks a symbol's section up by walking
# its object's section list, so an object's link time grows with the square
# of its sections: three a function (code, unwind data, its index), each
# inline and template function of -O0 code in a COMDAT section of its own.
# A batch of heavy test files passes 40,000 sections.
function(rodiravo_component target)
  cmake_parse_arguments(ARG "" "SYSTEM_SHARDS;WINDOWS_TEST_BATCH" "DEPS;TEST_DEPS;EXCLUDE;CONCURRENCY;SUBDIRS" ${ARGN})
  set(_test_batch "")
  if(WIN32 AND ARG_WINDOWS_TEST_BATCH)
    set(_test_batch BATCH ${ARG_WINDOWS_TEST_BATCH})
  endif()
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_d IN LISTS ARG_SUBDIRS)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_d})
      message(FATAL_ERROR "${target}: SUBDIRS ${_d} is not a folder here")
    endif()
    file(GLOB _sub CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.cpp)
    list(APPEND _all ${_sub})
  endforeach()
  foreach(_n IN LISTS ARG_CONCURRENCY)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_n} OR NOT _n MATCHES "_test\\.cpp$" OR _n MATCHES "_system_test\\.cpp$")
      message(FATAL_ERROR "${target}: CONCURRENCY ${_n} is not a unit test file of this folder")
    endif()
  endforeach()
  set(_src "")
  set(_unit "")
  set(_conc "")
  set(_sys "")
  foreach(_f IN LISTS _all)
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_f})
    get_filename_component(_n ${_f} NAME)
    rodiravo_other_platform(_other ${_n})
    if(_rel IN_LIST ARG_EXCLUDE OR _other)
    elseif(WIN32 AND _n MATCHES "_system_test\\.cpp$")
    elseif(_n MATCHES "_concurrency_test\\.cpp$" OR _rel IN_LIST ARG_CONCURRENCY)
      list(APPEND _conc ${_f})
    elseif(_n MATCHES "_system_test\\.cpp$")
      list(APPEND _sys ${_f})
    elseif(_n MATCHES "_test\\.cpp$")
      list(APPEND _unit ${_f})
    else()
      list(APPEND _src ${_f})
    endif()
  endforeach()
  rodiravo_library(${target} SOURCES ${_src} DEPS ${ARG_DEPS})
  if(_unit)
    rodiravo_test(${target}_test SOURCES ${_unit} DEPS ${target} ${ARG_TEST_DEPS} LABELS unit ${_test_batch})
  endif()
  if(_conc)
    rodiravo_test(${target}_concurrency_test SOURCES ${_conc} DEPS ${target} ${ARG_TEST_DEPS} LABELS unit concurrency
      ${_test_batch})
  endif()
  if(_sys)
    rodiravo_test(${target}_system_test SOURCES ${_sys} DEPS ${target} ${ARG_TEST_DEPS} LABELS system TIMEOUT 600
      SHARDS "${ARG_SYSTEM_SHARDS}")
  endif()
endfunction()

# rodiravo_pch_setup(): precompiled headers for every library and test.
# The standard library and nlohmann-json (and GoogleTest in tests) make up
# much of what each file parses; a tree parses them once instead. Two
# headers, as PIC libraries and PIE test programs cannot share one.
# Programs, benchmarks and fuzz targets are few and go without. Only headers
# from outside the tree belong here: a change to one of ours would rebuild
# everything.
# gcc: CMake's own precompiled headers; ccache caches the header's build too
# (it needs the sloppiness set in the launcher and -fpch-preprocess), so a
# fresh checkout gets the same bytes and its files still hit.
# clang: cmake/build-clang-pch builds each header at configure time in a
# folder shared by every checkout (clang writes absolute paths into it), and
# with its code compiled once into a library (-fpch-codegen): in the
# sanitizer trees that code is a third of a heavy file's compile time.
set(RODIRAVO_PCH_HEADERS
  algorithm array atomic chrono condition_variable cstdint cstring deque
  filesystem functional map memory mutex optional set span sstream
  string string_view thread tuple unordered_map unordered_set variant vector
  nlohmann/json.hpp)
function(rodiravo_pch_setup)
  if(NOT RODIRAVO_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The header's code holds every inline function of the headers, some
    # of which call into libraries that export no such symbol (private
    # helpers of <filesystem>, GoogleTest's char8_t printers); nothing calls
    # them, and the linker drops them unreported (every tree links with
    # --gc-sections).
    _rodiravo_clang_pch(lib "${CMAKE_CXX_COMPILE_OPTIONS_PIC}" "" ${RODIRAVO_PCH_HEADERS})
    if(RODIRAVO_TESTS)
      # GoogleTest's own flags (a -D of its threading) reach its users.
      set(_d "")
      get_target_property(_defs GTest::gtest INTERFACE_COMPILE_DEFINITIONS)
      foreach(_x IN LISTS _defs)
        if(_x AND NOT _x MATCHES "\\$<")
          list(APPEND _d -D${_x})
        endif()
      endforeach()
      get_target_property(_opts GTest::gtest INTERFACE_COMPILE_OPTIONS)
      foreach(_x IN LISTS _opts)
        if(_x AND NOT _x MATCHES "\\$<")
          list(APPEND _d ${_x})
        endif()
      endforeach()
      separate_arguments(_t UNIX_COMMAND "${RODIRAVO_TEST_CXX_FLAGS}")
      list(APPEND _d ${_t})
      _rodiravo_clang_pch(test "${CMAKE_CXX_COMPILE_OPTIONS_PIE}" "${_d}" ${RODIRAVO_PCH_HEADERS}
        gtest/gtest.h gmock/gmock.h)
    endif()
    # Both headers at once (execute_process runs its commands side by side;
    # the script reads nothing and writes only errors).
    get_property(_builds GLOBAL PROPERTY RODIRAVO_PCH_BUILDS)
    message(STATUS "Precompiled headers in ${RODIRAVO_PCH_DIR}")
    execute_process(${_builds} RESULTS_VARIABLE _rcs ERROR_VARIABLE _err)
    foreach(_rc IN LISTS _rcs)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "precompiled headers in ${RODIRAVO_PCH_DIR}: ${_err}")
      endif()
    endforeach()
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/rodiravo_pch.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// The precompiled headers' owner: no code of its own.\n")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  add_library(rodiravo_pch_lib STATIC ${_src})
  target_link_libraries(rodiravo_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  set(_h "")
  foreach(_x IN LISTS RODIRAVO_PCH_HEADERS)
    list(APPEND _h <${_x}>)
  endforeach()
  target_precompile_headers(rodiravo_pch_lib PRIVATE ${_h})
  if(RODIRAVO_TESTS)
    add_executable(rodiravo_pch_test ${_src})
    target_link_libraries(rodiravo_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest_main
      Threads::Threads)
    target_precompile_headers(rodiravo_pch_test PRIVATE ${_h} <gtest/gtest.h> <gmock/gmock.h>)
    # The header is only taken by files built with the same optimisation.
    rodiravo_test_flags(rodiravo_pch_test)
  endif()
endfunction()

# The flags every C++ file of the tree is compiled with, as the header must
# be built with the same language options (sanitizers, standard, PIC).
# Prefix maps are left out: the header's build runs in its own folder.
function(_rodiravo_tree_cxx_flags out)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _cfg)
  separate_arguments(_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_cfg}}")
  get_directory_property(_opts DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  foreach(_o IN LISTS _opts)
    if(NOT _o MATCHES "^-ffile-prefix-map=" AND NOT _o MATCHES "\\$<")
      list(APPEND _flags ${_o})
    endif()
  endforeach()
  if(CMAKE_CXX_EXTENSIONS)
    list(APPEND _flags ${CMAKE_CXX${CMAKE_CXX_STANDARD}_EXTENSION_COMPILE_OPTION})
  else()
    list(APPEND _flags ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION})
  endif()
  set(${out} ${_flags} PARENT_SCOPE)
endfunction()

# The shared folder: beside ccache's own cache unless set.
if(DEFINED ENV{HOME})
  set(_pch_root "$ENV{HOME}/.cache/rodiravo-pch")
else()
  set(_pch_root "${CMAKE_BINARY_DIR}/pch")
endif()
set(RODIRAVO_PCH_DIR "${_pch_root}" CACHE PATH "Folder for clang's precompiled headers, shared by checkouts")

# _rodiravo_clang_pch(<name> <pic flag> <defines> <header>...): builds the
# header now and defines rodiravo_pch_<name>_code, the library of its code.
function(_rodiravo_clang_pch name pic defs)
  _rodiravo_tree_cxx_flags(_flags)
  list(APPEND _flags ${pic} ${defs})
  set(_headers ${ARGN})
  set(_script ${PROJECT_SOURCE_DIR}/cmake/build-clang-pch)
  file(SHA256 ${_script} _script_sum)
  string(SHA256 _key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${_flags};${_headers};${_script_sum}")
  string(SUBSTRING ${_key} 0 16 _key)
  set(_dir ${RODIRAVO_PCH_DIR}/${_key})
  string(JOIN "," _hlist ${_headers})
  set_property(GLOBAL APPEND PROPERTY RODIRAVO_PCH_BUILDS
    COMMAND bash ${_script} ${_dir} ${name} ${CMAKE_CXX_COMPILER} ${CMAKE_AR} ${_hlist} ${_flags})
  add_library(rodiravo_pch_${name}_code STATIC IMPORTED GLOBAL)
  set_target_properties(rodiravo_pch_${name}_code PROPERTIES IMPORTED_LOCATION ${_dir}/lib${name}.a)
  set_property(GLOBAL PROPERTY RODIRAVO_PCH_${name} ${_dir}/${name}.pch)
endfunction()

# rodiravo_use_clang_pch(<target> lib|test): the target's C++ files take the
# header, and whatever links the target gets the header's code.
function(rodiravo_use_clang_pch target name)
  get_property(_pch GLOBAL PROPERTY RODIRAVO_PCH_${name})
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${_pch}>")
  target_link_libraries(${target} PUBLIC rodiravo_pch_${name}_code)
endfunction()

# A batched file's own compile flags would be lost (the batch file is what
# compiles): such a file belongs in RODIRAVO_UNBATCHED.
function(rodiravo_check_batched)
  get_property(_all GLOBAL PROPERTY RODIRAVO_BATCHED)
  foreach(_e IN LISTS _all)
    string(FIND "${_e}" "|" _i)
    string(SUBSTRING "${_e}" 0 ${_i} _dir)
    math(EXPR _i "${_i} + 1")
    string(SUBSTRING "${_e}" ${_i} -1 _file)
    foreach(_p COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(_v ${_file} DIRECTORY ${_dir} ${_p})
      if(_v)
        message(FATAL_ERROR "${_file} has ${_p} of its own but compiles in a batch: name it in RODIRAVO_UNBATCHED")
      endif()
    endforeach()
  endforeach()
endfunction()
