# The daemon's wiring and its executable. Only this and the control part reach the engine.
add_library(thornwall_watcher STATIC
  ${CMAKE_CURRENT_LIST_DIR}/centre.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
target_include_directories(thornwall_watcher PUBLIC ${CMAKE_CURRENT_LIST_DIR} PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(thornwall_watcher PUBLIC thornwall_config thornwall_patterns thornwall_sources
  thornwall_address thornwall_blocklists thornwall_control thornwall_metrics thornwall_state
  thornwall_sinks thornwall_share thornwall_scan
  thornwall_internal thornwall_base)
set_target_properties(thornwall_watcher PROPERTIES CXX_EXTENSIONS OFF)
thornwall_warnings(thornwall_watcher)

add_executable(thornwalld ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(thornwalld PRIVATE thornwall_watcher thornwall_scan)
set_target_properties(thornwalld PROPERTIES CXX_EXTENSIONS OFF)
thornwall_warnings(thornwalld)
