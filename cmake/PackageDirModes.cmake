# Run by CPack after it has installed the files into its staging directory
# and before it packs them (CPACK_PRE_BUILD_SCRIPTS): every directory of the
# package gets the mode 0755. An install creates directories through
# mkdir(2), which the umask narrows (0700 under umask 077), and CMake does not
# widen them again; files have modes of their own in the install rules.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry ${entries})
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
