# Read by ctest after the discovered tests: the thousand-entry listings of the one loopback Swift (through its
# own API and its S3 API) run one at a time, so that together they do not starve the server on a small
# machine. Nothing happens when the connections binary was not built.
foreach(name IN LISTS test_connections_TESTS)
  if(name MATCHES "^(Swift|S3)/Conformance\\.ListFolderOfThousandEntries/swift")
    set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK loopback_swift_bulk)
  endif()
endforeach()
