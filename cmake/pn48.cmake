# Shared build rules of the tree.
include(GoogleTest)
find_package(Threads REQUIRED)

if(PN48_X86)
  # The system's GoogleTest libraries are 64-bit: build them from the packaged sources at this
  # width, before the tree's own warning flags apply.
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    message(FATAL_ERROR "PN48_X86 needs a 32-bit compiler (-m32 in CMAKE_CXX_FLAGS)")
  endif()
  set(PN48_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built at 32 bits")
  if(NOT EXISTS ${PN48_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${PN48_GTEST_SOURCE_DIR} (install googletest)")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PN48_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter)

if(PN48_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(PN48_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PN48_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Kernel code: no exceptions, no RTTI.
function(pn48_product_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# One GoogleTest executable per DIR/*_test.cpp, labelled LABEL, linked with LIBS.
function(pn48_add_tests dir label)
  if(PN48_FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(exe ${label}_${name})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARGN} pn48_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${exe} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
    pn48_add_sweep(${exe} ${src})
  endforeach()
endfunction()

# The long sweep (label sweep, sanitizer build only): a test program with seed sweeps runs whole
# again as sweep.<program>, its sweeps over the seeds PN48_SWEEP_SEEDS instead of their own.
function(pn48_add_sweep exe src)
  if(NOT PN48_SANITIZE)
    return()
  endif()
  file(STRINGS ${src} sweeps REGEX "pn48test::ForEachSeed")
  if(sweeps)
    add_test(NAME sweep.${exe} COMMAND ${exe})
    set_tests_properties(sweep.${exe} PROPERTIES LABELS sweep ENVIRONMENT PN48_SEEDS=${PN48_SWEEP_SEEDS} TIMEOUT 7200)
  endif()
endfunction()

# One libFuzzer target per DIR/*_fuzz.cpp, run by ctest for PN48_FUZZ_RUNS iterations. A seed
# corpus in DIR/corpus/<name>/ is read, never written: new inputs go to the build tree.
function(pn48_add_fuzzers dir)
  if(NOT PN48_FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARGN})
    set(corpus "")
    if(IS_DIRECTORY ${dir}/corpus/${name})
      set(found ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
      file(MAKE_DIRECTORY ${found})
      set(corpus ${found} ${dir}/corpus/${name})
    endif()
    add_test(NAME fuzz_${name} COMMAND ${name} -runs=${PN48_FUZZ_RUNS} -seed=1 ${corpus})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz)
  endforeach()
endfunction()

# Benchmarks: built, not run by ctest; not at 32 bits, where there is no benchmark library.
function(pn48_add_benchmarks dir)
  if(PN48_FUZZ OR PN48_SANITIZE OR PN48_X86)
    return()
  endif()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()

# A driver image: a MODULE named NAME.sys that exports DriverEntry, built as kernel code and
# loaded by the PnP manager through its service's ImagePath.
function(pn48_add_driver_image name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys")
  target_link_libraries(${name} PRIVATE pn48krnl)
  pn48_product_code(${name})
endfunction()

# A program image: a MODULE named NAME.exe that exports WinMain and ProgramResources, run by the
# Win32 substitute as a process of the machine that maps it.
function(pn48_add_program_image name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".exe")
  target_link_libraries(${name} PRIVATE pn48win32)
endfunction()
