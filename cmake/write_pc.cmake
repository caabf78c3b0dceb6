# Writes libvynhelper.pc at install time, for the prefix installed to
# (`cmake --install --prefix` included). Its prefix is found from the file's
# own place (${pcfiledir}), so the installed tree may be moved, and its Libs
# carry a run path for the library's folder unless the loader searches that
# folder by itself.
#
# Set by the install rule (src/CMakeLists.txt): VYN_PC_TEMPLATE, VYN_PC_OUT,
# VYN_PC_LIBDIR and VYN_PC_INCLUDEDIR (as GNUInstallDirs gives them: relative
# to the prefix, or absolute), VYN_PC_SYSTEM_DIRS (the toolchain's own
# library folders), PROJECT_VERSION, VYN_UBUS_LINK_FLAGS, VYN_UBUS_CFLAGS.

# A folder of the tree as the file names it: below ${prefix}, or absolute.
function(vyn_pc_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

get_filename_component(_libdir "${VYN_PC_LIBDIR}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
file(RELATIVE_PATH VYN_PC_TO_PREFIX "${_libdir}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" VYN_PC_TO_PREFIX "${VYN_PC_TO_PREFIX}")
vyn_pc_dir("${VYN_PC_LIBDIR}" VYN_PC_LIBDIR)
vyn_pc_dir("${VYN_PC_INCLUDEDIR}" VYN_PC_INCLUDEDIR)
set(VYN_PC_RPATH "")
list(FIND VYN_PC_SYSTEM_DIRS "${_libdir}" _system)
if(_system EQUAL -1)
  set(VYN_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
configure_file("${VYN_PC_TEMPLATE}" "${VYN_PC_OUT}" @ONLY)
