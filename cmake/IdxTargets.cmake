# Helpers that let each library, test folder and benchmark pick up its sources by itself,
# so that adding a file never means editing a CMakeLists.txt.

# idx_sources(OUT DIR): every .cpp below DIR.
function(idx_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# idx_test_folder(DIR LIBS...): one GoogleTest executable for the .cpp files directly in DIR,
# named after the folder's path below tests/, its cases registered with CTest. It links the shared
# test support, never its own copy of those sources.
function(idx_test_folder dir)
  if(IDX_TSAN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*ConcurrencyTest.cpp")
  else()
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp")
  endif()
  if(NOT found)
    return()
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${dir}")
  string(REPLACE "/" "_" name "test_${rel}")
  add_executable(${name} ${found})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock)
  # CTest starts the binary once for each case, and a position-independent executable is relocated
  # at every start: under the sanitizers more than a million pointers, a fifth of a case's run when
  # the case itself is short. Linked at a fixed address it starts without them. The ThreadSanitizer
  # build keeps the default.
  if(NOT IDX_TSAN)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  add_dependencies(tests ${name})
  if(IDX_CTEST_PER_SUITE)
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D TEST_LABEL=${rel} -D TIMEOUT=600
                               -D CTEST_FILE=${suites_file} -P ${PROJECT_SOURCE_DIR}/cmake/IdxSuiteTests.cmake
                       BYPRODUCTS ${suites_file} VERBATIM)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
    file(WRITE ${include_file} "if(EXISTS [==[${suites_file}]==])\n  include([==[${suites_file}]==])\n"
                               "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${rel}")
  endif()
endfunction()
