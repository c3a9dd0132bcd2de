# The Windows build, included by the top-level CMakeLists.txt in place of the
# Linux one. Built: the engine, the configuration reader and loader, and the
# device link on the COM transport of the chip maker's driver; tests run
# under wine through CMAKE_CROSSCOMPILING_EMULATOR (tests/windows/wine-run).
add_subdirectory(base)
add_subdirectory(engine)
add_subdirectory(config)
add_subdirectory(device)

if(QT70_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
