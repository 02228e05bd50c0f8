# Installation of the desktop integration files and the Debian package.
#
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DKELTO_BUILD_TESTS=OFF -DKELTO_BUILD_BENCH=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
#
# The program finds its web process extension at the library directory that
# was configured, so a package is only right for the prefix /usr; cpack
# refuses any other (the check at the end of this file).

set(_kelto_config_dir ${PROJECT_SOURCE_DIR}/config)
set(_kelto_packaging_dir ${_kelto_config_dir}/packaging)
set(_kelto_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kelto-writing)
set(_kelto_icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

# ---------------------------------------------------------------------------
# Hardened binaries: the protections that Debian's own packages are built
# with, for the whole program (its static libraries included, so that every
# fortifiable call is fortified). On by default for Release builds only, as
# _FORTIFY_SOURCE needs optimisation.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(_kelto_harden_default ON)
else()
  set(_kelto_harden_default OFF)
endif()
option(KELTO_HARDEN "Build with fortified calls, stack protection, full RELRO and PIE" ${_kelto_harden_default})

function(_kelto_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kelto_targets_in(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

if(KELTO_HARDEN)
  _kelto_targets_in(${PROJECT_SOURCE_DIR} _kelto_all_targets)
  foreach(target IN LISTS _kelto_all_targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE
      -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
      -fcf-protection -Wformat -Werror=format-security)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -pie -Wl,-z,relro -Wl,-z,now)
    elseif(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
      target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
  endforeach()
endif()

# ---------------------------------------------------------------------------
# Desktop integration.
# The desktop entry and the metainfo with their translations merged in (po/).
# All named by the identifier, as the desktop looks them up.
install(FILES ${KELTO_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KELTO_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The desktop entry is D-Bus activatable: the session bus starts the program
# under its name, which the program then claims, and a launch while it runs
# only activates it.
set(_kelto_service ${CMAKE_BINARY_DIR}/packaging/${KELTO_IDENTIFIER}.service)
configure_file(${_kelto_config_dir}/application.service.in ${_kelto_service} @ONLY)
install(FILES ${_kelto_service} DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
foreach(pair "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.png=512x512")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${_kelto_config_dir}/icons/${file} DESTINATION ${_kelto_icon_dir}/${size}/apps
          RENAME ${KELTO_IDENTIFIER}.png)
endforeach()
install(FILES ${_kelto_config_dir}/icons/kelto-writing.svg DESTINATION ${_kelto_icon_dir}/scalable/apps
        RENAME ${KELTO_IDENTIFIER}.svg)

# Compressed the way Debian wants them: best compression, no name or time
# stamp, so that the package is reproducible.
find_program(KELTO_GZIP gzip REQUIRED)
set(_kelto_gz_dir ${CMAKE_BINARY_DIR}/packaging)
set(_kelto_gz_files)
# The manual page carries the project's version (config/CMakeLists.txt).
foreach(pair "${_kelto_packaging_dir}/changelog=changelog.gz" "${KELTO_MAN_PAGE}=kelto-writing.1.gz")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(
    OUTPUT ${_kelto_gz_dir}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_kelto_gz_dir}
    COMMAND ${KELTO_GZIP} -9 -n -c ${source} > ${_kelto_gz_dir}/${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  list(APPEND _kelto_gz_files ${_kelto_gz_dir}/${output})
endforeach()
add_custom_target(kelto_packaging_files ALL DEPENDS ${_kelto_gz_files})

# A version without a Debian revision makes this a native package, whose
# changelog is changelog.gz.
install(FILES ${_kelto_packaging_dir}/copyright ${_kelto_gz_dir}/changelog.gz DESTINATION ${_kelto_doc_dir})
install(FILES ${_kelto_gz_dir}/kelto-writing.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---------------------------------------------------------------------------
# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelto)
set(CPACK_PACKAGE_CONTACT "Kelto <support@kelto.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "writing assistant that reads your text aloud")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelto Writing puts the Kelto writing panel in a desktop window of its own.\n"
    "Write and edit texts with the assistant and have them read aloud through\n"
    "speech-dispatcher. The application keeps itself up to date through the\n"
    "writing panel.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelto <support@kelto.io>")
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kelto.io)
# Dependencies come from the libraries that the binaries actually link
# (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Web pages run in the engine's sandbox, which needs these two programs; the
# engine library asks for them too, but the sandbox is ours to promise.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy")
# Spelling dictionaries: Persian is the program's own (config/dictionaries,
# in <datadir>/kelto-writing/hunspell); English (US) is the system's, the
# other language the text fields are checked in.
# A package update goes to the desktop's own application for packages, which
# GIO finds, so nothing is recommended for it.
# fonts-farsiweb is the Persian desktop task's own choice of faces.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "speech-dispatcher, hunspell-en-us, fonts-noto-core | fonts-farsiweb")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The product's apt repository, when the vendor has one: the package adds it
# as a source with a keyring of its own, so that the desktop's updates
# (GNOME Software, PackageKit, unattended-upgrades) carry new versions.
set(KELTO_APT_REPOSITORY "" CACHE STRING
    "The product's apt repository (its URI, e.g. https://apt.example.com/debian); empty: the package adds no source")
set(KELTO_APT_SUITE "stable" CACHE STRING "The repository's suite")
set(KELTO_APT_COMPONENTS "main" CACHE STRING "The repository's components")
set(KELTO_APT_KEYRING "" CACHE FILEPATH "The repository's signing key, an OpenPGP keyring file (binary, as gpg --export writes it)")
if(NOT KELTO_APT_REPOSITORY STREQUAL "")
  if(NOT EXISTS "${KELTO_APT_KEYRING}")
    message(FATAL_ERROR "KELTO_APT_REPOSITORY needs KELTO_APT_KEYRING, the repository's signing key")
  endif()
  set(_kelto_keyring /usr/share/keyrings/kelto-writing-archive-keyring.gpg)
  set(_kelto_sources ${CMAKE_BINARY_DIR}/packaging/kelto-writing.sources)
  file(WRITE ${_kelto_sources}
       "Types: deb\nURIs: ${KELTO_APT_REPOSITORY}\nSuites: ${KELTO_APT_SUITE}\n"
       "Components: ${KELTO_APT_COMPONENTS}\nSigned-By: ${_kelto_keyring}\n")
  install(FILES ${_kelto_sources} DESTINATION /etc/apt/sources.list.d)
  install(FILES ${KELTO_APT_KEYRING} DESTINATION /usr/share/keyrings RENAME kelto-writing-archive-keyring.gpg)
  # The source is the user's to change or turn off (Enabled: no).
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/apt/sources.list.d/kelto-writing.sources\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
endif()

set(_kelto_cpack_check ${CMAKE_BINARY_DIR}/KeltoPackagingCheck.cmake)
file(WRITE ${_kelto_cpack_check}
     "if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL \"/usr\")\n"
     "  message(FATAL_ERROR \"the package must be built with -DCMAKE_INSTALL_PREFIX=/usr \"\n"
     "          \"(configured: \${CPACK_PACKAGING_INSTALL_PREFIX}); the program looks for its \"\n"
     "          \"web process extension in ${KELTO_EXTENSION_INSTALL_DIR}\")\n"
     "endif()\n"
     "# Every time stamp in the package is the release's (config/CMakeLists.txt).\n"
     "set(ENV{SOURCE_DATE_EPOCH} \"${KELTO_SOURCE_DATE_EPOCH}\")\n")
set(CPACK_PROJECT_CONFIG_FILE ${_kelto_cpack_check})

# CMake's stripping keeps the compiler's .comment section, which Debian's
# tools remove; do the same in the staged tree before it is packed.
set(_kelto_cpack_strip ${CMAKE_BINARY_DIR}/KeltoPackagingStrip.cmake)
file(WRITE ${_kelto_cpack_strip}
     "file(GLOB_RECURSE binaries \"\${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*\"\n"
     "     \"\${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.so\")\n"
     "foreach(binary IN LISTS binaries)\n"
     "  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note\n"
     "                  \"\${binary}\" COMMAND_ERROR_IS_FATAL ANY)\n"
     "endforeach()\n")
set(CPACK_PRE_BUILD_SCRIPTS ${_kelto_cpack_strip})

include(CPack)
