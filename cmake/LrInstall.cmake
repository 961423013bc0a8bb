# What `cmake --install` puts on the router: the program and its three links (or four
# programs), their init scripts, the
# port profile the platform layer reads, the roster's history settings and the bus access rules
# for the daemon's object.  The tree is the one the firmware package installs
# (openwrt/lanroster/Makefile); a test compares the two.  Under the prefix /usr the programs go
# to /usr/sbin and the configuration to /etc.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

if(LR_MULTICALL)
  # One program; the companions are links to it, by whose names it acts.
  install(TARGETS lanroster RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  foreach(companion lanroster_arping cloudpush lanroster-cli)
    install(CODE "file(CREATE_LINK lanroster
      \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_SBINDIR}/${companion}\" SYMBOLIC)")
  endforeach()
else()
  install(TARGETS lanroster lanroster_arping cloudpush lanroster-cli
          RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
# The MQTT companion is a program and a firmware package of its own (lanroster-mqtt), so that
# nothing else links libmosquitto; built where libmosquitto is.
if(TARGET lanroster_mqtt)
  install(TARGETS lanroster_mqtt RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/openwrt/lanroster/files/lanroster_mqtt.init
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d RENAME lanroster_mqtt)
endif()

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
# The broker refuses rules that anybody but root could change.
install(FILES ${lr_pkg_files}/lanroster.acl
        DESTINATION ${CMAKE_INSTALL_FULL_DATADIR}/acl.d RENAME lanroster.json
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
