# Run by CPack after it has built the packages: rebuilds the debug-symbols package so that it is a
# well-formed Debian package. CPack 3.25 writes its md5sums with the absolute path of its staging
# directory and gives it no documents; the symbol file also keeps the executable mode of the
# binary it came from.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(root "${package}.root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --field "${package}" Package
    OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

  # As Debian's own symbol packages do: the documents are those of the package the symbols are
  # for, which this one depends on at the same version; files of its own there would be no symbols.
  string(REGEX REPLACE "-dbgsym$" "" for_package "${name}")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${for_package}" "${root}/usr/share/doc/${name}" SYMBOLIC)

  # The symbol files: the link has no sum.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/lib/*")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    file(CHMOD "${root}/${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${root}/${file}" sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")

  execute_process(COMMAND dpkg-deb --root-owner-group -Z${CPACK_DEBIAN_COMPRESSION_TYPE} --build "${root}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
