# Helpers shared by every folder.

# kestrelon_add_library(<name> SOURCES ... [LIBS ...])
# A static library; its folder is the include root seen by dependants.
function(kestrelon_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# kestrelon_add_executable(<name> DEST bin|libexec|tool SOURCES ... [LIBS ...])
# bin and libexec land in the staged install layout; tools stay in the build tree's tools/.
function(kestrelon_add_executable name)
  cmake_parse_arguments(ARG "" "DEST" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_DEST STREQUAL "bin")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KESTRELON_STAGE_BIN}")
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  elseif(ARG_DEST STREQUAL "libexec")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KESTRELON_STAGE_LIBEXEC}")
    install(TARGETS ${name} RUNTIME DESTINATION libexec/kestrelon)
  else()
    # Not build/tools itself: that holds each tool folder's build tree, named like its tool.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools/bin")
  endif()
endfunction()

# kestrelon_add_test(<name> SOURCES ... [LIBS ...] [SESSION [ALSO_UNDER wm...]] [TIMEOUT s] [ENV ...])
# A QtTest executable registered with CTest and labelled with its top folder.
# SESSION tests need the headless desktop of tests/env/session (X server, window manager,
# audio, keyring); all others run on the offscreen platform. ALSO_UNDER registers the test once
# more per window manager (<name>_<wm>), each in a desktop session of its own.
function(kestrelon_add_test name)
  cmake_parse_arguments(ARG "SESSION" "TIMEOUT" "SOURCES;LIBS;ENV;ALSO_UNDER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
  # Helpers several tests share (real peer processes and the like).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set(run)
  if(ARG_SESSION)
    list(APPEND run SESSION)
  endif()
  if(ARG_TIMEOUT)
    list(APPEND run TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_ENV)
    list(APPEND run ENV ${ARG_ENV})
  endif()
  if(ARG_ALSO_UNDER)
    list(APPEND run ALSO_UNDER ${ARG_ALSO_UNDER})
  endif()
  kestrelon_add_test_run(${name} ${name} ${run})
endfunction()

# kestrelon_add_test_run(<name> <executable> [SESSION [ALSO_UNDER wm...]] [TIMEOUT s] [ENV ...])
# One run of a test executable, registered as kestrelon_add_test registers it; another run of the
# same executable in another environment (a screen scale) takes a name of its own.
function(kestrelon_add_test_run name executable)
  cmake_parse_arguments(ARG "SESSION" "TIMEOUT" "ENV;ALSO_UNDER" ${ARGN})
  add_test(NAME ${name} COMMAND ${executable})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(labels ${top})
  set(env ${ARG_ENV})
  if(ARG_SESSION)
    list(APPEND labels session)
  else()
    list(APPEND env QT_QPA_PLATFORM=offscreen)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "${env}")
  if(ARG_SESSION)
    # One X server, window manager, sound server and keyring serve them all: a window one test
    # maps would show in another's screen capture.
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK desktop)
  endif()
  foreach(wm ${ARG_ALSO_UNDER})
    # Its own X server and window manager: it shares no desktop with the other tests.
    add_test(NAME ${name}_${wm} COMMAND ${CMAKE_SOURCE_DIR}/tests/env/session $<TARGET_FILE:${executable}>)
    math(EXPR nested_timeout "${ARG_TIMEOUT} + 60")
    set(nested_env ${env} KESTRELON_WM=${wm})
    set_tests_properties(${name}_${wm} PROPERTIES LABELS "${labels}" TIMEOUT ${nested_timeout}
                         ENVIRONMENT "${nested_env}")
  endforeach()
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, in name order,
# so that new layers, subsystems, tools and tests need no edit of their parent.
function(kestrelon_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
