# A build without tests (DIDUVUVIR_TESTS=OFF, as the package build makes): the test
# programs and their helper libraries stay defined, since each folder declares its own
# beside its code, but nothing builds them. A target counts as a test when it links
# GoogleTest.
function(diduvuvir_exclude_tests dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries MATCHES "GTest::|benchmark::")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    diduvuvir_exclude_tests(${subdir})
  endforeach()
endfunction()
diduvuvir_exclude_tests(${CMAKE_SOURCE_DIR})
