# Programs that link several subsystems. Later subsystems add their libraries to
# QW_OSTRAND_LIBS (one line each, in dependency order: higher layers first).
set(QW_OSTRAND_LIBS
  qw_appsrv
  qw_nwksrv
  qw_gwbridge
  qw_config
  qw_uci
  qw_net
  qw_core
)

add_executable(ostrand ${CMAKE_SOURCE_DIR}/core/quenwick.cpp)
target_link_libraries(ostrand PRIVATE ${QW_OSTRAND_LIBS})

# Server mode is chosen by a program name containing "quenwick": a second name beside the
# binary, in the build tree and when installed.
set(QW_SERVER_NAME quenwick-ostrand)
add_custom_command(TARGET ostrand POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink ostrand ${QW_SERVER_NAME}
  WORKING_DIRECTORY $<TARGET_FILE_DIR:ostrand>
  COMMENT "Linking ${QW_SERVER_NAME} -> ostrand")
install(TARGETS ostrand RUNTIME DESTINATION bin)
install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink ostrand
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${QW_SERVER_NAME}\")")
