# The handset's files, as `make install DESTDIR=...` lays them out from the ARM device build:
# benchcore once in system/bin with benchd and the command words as links to it, recordkeepd
# beside it when it is built, and the init snippet that starts both. A word that is also the
# name of a platform tool (packaging/platform-tools, whose head says the rule) gets no link:
# it would take the tool's place; benchd WORD and the console still run it.
#
# Included from the top-level CMakeLists.txt after src/, so the link names are the ones
# src/CMakeLists.txt gives the build tree (BENCHCORE_LINKS) and recordkeepd is known when its
# target exists.
install(TARGETS benchcore RUNTIME DESTINATION system/bin)
get_directory_property(benchcore_install_links DIRECTORY ${PROJECT_SOURCE_DIR}/src
  DEFINITION BENCHCORE_LINKS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/platform-tools)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/platform-tools platform_tools REGEX "^[^#]")
foreach(link IN LISTS benchcore_install_links)
  if(link IN_LIST platform_tools)
    install(CODE "message(STATUS \"Not installing: system/bin/${link}, a platform tool's name; benchd ${link} runs the command\")")
    continue()
  endif()
  # Relative links, so the tree stays right wherever it is unpacked.
  install(CODE "
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/system/bin/${link}\")
    message(STATUS \"Installing: \${dest} -> benchcore\")
    file(CREATE_LINK benchcore \"\${dest}\" SYMBOLIC)
  ")
endforeach()
if(TARGET recordkeepd)
  install(TARGETS recordkeepd RUNTIME DESTINATION system/bin)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/benchcore.rc DESTINATION system/etc/init)
