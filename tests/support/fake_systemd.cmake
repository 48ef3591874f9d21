# The fake systemd service manager (a private dbus-daemon and a dbusmock
# template). Included from tests/support/CMakeLists.txt, and on its own under
# TSan, where the rest of tests/support is not built. The fake itself talks
# to its bus through libsystemd linked the ordinary way.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(pivra_fake_systemd STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_systemd.cpp)
target_include_directories(pivra_fake_systemd PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(pivra_fake_systemd PRIVATE
  PIVRA_FAKE_SYSTEMD_TEMPLATE="${CMAKE_CURRENT_LIST_DIR}/fake_systemd.py")
target_link_libraries(pivra_fake_systemd PUBLIC pivra_x PRIVATE PkgConfig::LIBSYSTEMD)
