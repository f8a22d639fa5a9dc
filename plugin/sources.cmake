# The plugin library's sources, one list for the repository's build and for
# the Flutter package's (package/windows/CMakeLists.txt).
set(tavilo_plugin_sources
  ${CMAKE_CURRENT_LIST_DIR}/connection_workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavilo_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vpn_ipc_client.cpp
)
