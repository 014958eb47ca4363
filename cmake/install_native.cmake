# Installs the native core as a CMake package: the header, the library and
#   find_package(sondrel_core CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE sondrel_core::native)
include(CMakePackageConfigHelpers)

set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/sondrel_core")
install(TARGETS sondrel_native EXPORT sondrel_core_targets)
install(FILES src/libsondrel_core.hpp src/exact_sum.hpp src/exact_window.hpp src/rolling.hpp
              src/window_bounds.hpp
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/sondrel_core")
install(EXPORT sondrel_core_targets NAMESPACE sondrel_core:: DESTINATION "${config_dir}")

file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/sondrel_core-config.cmake"
     "include(CMakeFindDependencyMacro)\n"
     "find_dependency(Threads)\n"
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/sondrel_core_targets.cmake\")\n")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/sondrel_core-config-version.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/sondrel_core-config.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/sondrel_core-config-version.cmake"
        DESTINATION "${config_dir}")
