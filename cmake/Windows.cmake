# The Windows build, included by the top-level CMakeLists.txt in place of the
# Linux one: qt70otp.exe on the chip maker's driver (every verb but the
# station's, SQLite stores only) and the libraries below it; tests run
# under wine through CMAKE_CROSSCOMPILING_EMULATOR (tests/windows/wine-run).
# Not built: the dialog and the station (Qt for MinGW is not in Debian),
# qt70chip (its ports are Unix sockets), the PostgreSQL link (no libpq).
add_subdirectory(base)
add_subdirectory(engine)
add_subdirectory(config)
add_subdirectory(device)
add_subdirectory(emulator)
add_subdirectory(production)
add_subdirectory(lineview)
add_subdirectory(cli)

if(QT70_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
