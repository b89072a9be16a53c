# vantrel_add_module(<name> SOURCES <files...> [DEPS <targets...>])
# One static library per module, position independent, hidden visibility.
# Every module is merged into libvantrel.so; tests link the modules directly and
# hand an engine fakes through its constructor.
set(VANTREL_MODULES "" CACHE INTERNAL "")
function(vantrel_add_module name)
  cmake_parse_arguments(M "NOT_IN_LIBRARY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE VANTREL_BUILDING)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  # Whatever links a module links its code, not the DLL's imports
  # (util/h/vantrel_export.h).
  target_compile_definitions(${name} INTERFACE VANTREL_STATIC)
  if(NOT M_NOT_IN_LIBRARY)
    set(VANTREL_MODULES ${VANTREL_MODULES} ${name} CACHE INTERNAL "")
  endif()
endfunction()

# vantrel_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable, registered with ctest case by case.
function(vantrel_add_test name)
  if(NOT VANTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (wine) every process costs seconds to start: the whole
    # binary is one test, with the time of its cases together.
    math(EXPR whole_timeout "${T_TIMEOUT} * 3")
    add_test(NAME ${name} COMMAND ${name}
      --gtest_output=xml:${CMAKE_BINARY_DIR}/test-results/${name}.xml)
    # One at a time: the screen tests put windows on the one X server wine
    # draws on, and all share one wine server.
    set_tests_properties(${name} PROPERTIES TIMEOUT ${whole_timeout} LABELS "${T_LABELS}"
      RESOURCE_LOCK wine_session)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endif()
endfunction()
