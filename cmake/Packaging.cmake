# Installs the library, its public headers, the example host's launcher, a CMake package
# (find_package(audrel) gives audrel::audrel) and a pkg-config file (audrel.pc).
include(CMakePackageConfigHelpers)

install(TARGETS audrel EXPORT audrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS audrel_example_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/audrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(audrel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/audrel)
install(EXPORT audrelTargets NAMESPACE audrel:: DESTINATION ${audrel_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/audrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/audrelConfig.cmake INSTALL_DESTINATION ${audrel_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/audrelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/audrelConfig.cmake ${PROJECT_BINARY_DIR}/audrelConfigVersion.cmake
        DESTINATION ${audrel_cmake_dir})

# Relative to the .pc file, so that the installed tree can be moved (or installed with --prefix).
file(RELATIVE_PATH audrel_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" audrel_pc_to_prefix "${audrel_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/audrel.pc.in ${PROJECT_BINARY_DIR}/audrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/audrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
