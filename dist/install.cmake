# Run by `cmake --install` after the daemon is in place (see CMakeLists.txt): the schema, the
# sample configuration, the systemd unit, the account and the folder permissions. Paths follow
# the install-time prefix; DESTDIR is honoured by file(INSTALL) and checked by hand where a
# file must not be replaced.
#
# PREFIX=/usr keeps the configuration in /etc/quillmoss, any other prefix in PREFIX/etc/quillmoss.
# The systemd files go to PREFIX/lib/{systemd/system,sysusers.d,tmpfiles.d}, which systemd
# searches for /usr and /usr/local.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(QM_CONFDIR "/etc/quillmoss")
else()
  set(QM_CONFDIR "${prefix}/etc/quillmoss")
endif()
set(QM_SBINDIR "${prefix}/sbin")
set(libdir "${prefix}/lib")
set(destdir "$ENV{DESTDIR}")

# The schema must match the daemon installed with it: always replaced.
file(INSTALL DESTINATION "${QM_CONFDIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${QM_SOURCE_DIR}/conf/section.xml")

# An existing configuration is the operator's: the sample then goes beside it.
if(EXISTS "${destdir}${QM_CONFDIR}/quillmoss.xml")
  set(sample_name "quillmoss.xml.sample")
else()
  set(sample_name "quillmoss.xml")
endif()
file(INSTALL DESTINATION "${QM_CONFDIR}" TYPE FILE RENAME "${sample_name}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     FILES "${QM_SOURCE_DIR}/conf/quillmoss.xml")

set(generated "${QM_BINARY_DIR}/dist")
file(MAKE_DIRECTORY "${generated}")
foreach(name quillmoss.service quillmoss.tmpfiles)
  file(READ "${QM_SOURCE_DIR}/dist/${name}.in" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${generated}/${name}" "${text}")
endforeach()

file(INSTALL DESTINATION "${libdir}/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${generated}/quillmoss.service")
file(INSTALL DESTINATION "${libdir}/sysusers.d" TYPE FILE RENAME quillmoss.conf
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${QM_SOURCE_DIR}/dist/quillmoss.sysusers")
file(INSTALL DESTINATION "${libdir}/tmpfiles.d" TYPE FILE RENAME quillmoss.conf
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${generated}/quillmoss.tmpfiles")

# Installed into the running system by root: create the account and give it its folder now,
# as a package's post-installation step would.
if(destdir STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(SYSUSERS systemd-sysusers)
  find_program(TMPFILES systemd-tmpfiles)
  if(uid STREQUAL "0" AND SYSUSERS AND TMPFILES)
    message(STATUS "Creating the quillmoss account and setting its folder's permissions")
    execute_process(COMMAND "${SYSUSERS}" "${libdir}/sysusers.d/quillmoss.conf")
    execute_process(COMMAND "${TMPFILES}" --create "${libdir}/tmpfiles.d/quillmoss.conf")
  endif()
endif()
