# What `cmake --install` puts on the router: the three programs, their init scripts and the
# port profile the platform layer reads, and the roster's history settings.  The tree is the one the firmware package installs
# (openwrt/lanroster/Makefile); a test compares the two.  Under the prefix /usr the programs go
# to /usr/sbin and the configuration to /etc.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

install(TARGETS lanroster lanroster_arping cloudpush RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

set(lr_pkg_files ${CMAKE_SOURCE_DIR}/openwrt/lanroster/files)
foreach(prog lanroster lanroster_arping cloudpush)
  install(PROGRAMS ${lr_pkg_files}/${prog}.init
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d RENAME ${prog})
endforeach()
# Configuration is readable by root alone, as the firmware installs it.
foreach(conf portcfg lanroster)
  install(FILES ${lr_pkg_files}/${conf}.config
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/config RENAME ${conf}
          PERMISSIONS OWNER_READ OWNER_WRITE)
endforeach()
