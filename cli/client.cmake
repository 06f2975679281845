# thornwallctl: speaks the control protocol to the running daemon; never opens the ban list.
# Imported targets are visible only in the directory that found them.
find_package(tomlplusplus REQUIRED)
add_executable(thornwallctl
  ${CMAKE_CURRENT_LIST_DIR}/thornwallctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp)
target_include_directories(thornwallctl PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(thornwallctl PRIVATE thornwall_control tomlplusplus::tomlplusplus)
target_compile_definitions(thornwallctl PRIVATE THORNWALL_VERSION_TEXT="${PROJECT_VERSION}")
set_target_properties(thornwallctl PROPERTIES CXX_EXTENSIONS OFF)
thornwall_warnings(thornwallctl)
if(THORNWALL_INSTALL)
  install(TARGETS thornwallctl RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
endif()
