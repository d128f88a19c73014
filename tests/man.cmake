# Manual pages (dist/man): each renders without a single groff warning.
file(GLOB AM_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/man/*.[1-8])
find_program(AM_BASH bash)
foreach(am_page ${AM_MAN_SOURCES})
  get_filename_component(am_page_name ${am_page} NAME)
  add_test(NAME ManPage.${am_page_name}
           COMMAND ${AM_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/man_page.sh ${am_page})
  set_tests_properties(ManPage.${am_page_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endforeach()

# Every setting a program reads (from its sources) is in its manual page:
# environment variables in the program's page, configuration keys in
# alarm_manager.conf(5) (tests/man_settings.py tells how they are found).
find_program(AM_PYTHON3 python3)

# The source files of a target and of the targets it links, transitively.
function(am_program_sources am_target am_out)
  set(am_queue ${am_target})
  set(am_seen)
  set(am_files)
  while(am_queue)
    list(POP_FRONT am_queue am_t)
    if(am_t IN_LIST am_seen OR NOT TARGET ${am_t})
      continue()
    endif()
    list(APPEND am_seen ${am_t})
    get_target_property(am_imported ${am_t} IMPORTED)
    if(am_imported)
      continue()
    endif()
    get_target_property(am_dir ${am_t} SOURCE_DIR)
    get_target_property(am_srcs ${am_t} SOURCES)
    foreach(am_src ${am_srcs})
      get_filename_component(am_src ${am_src} ABSOLUTE BASE_DIR ${am_dir})
      list(APPEND am_files ${am_src})
    endforeach()
    get_target_property(am_libs ${am_t} LINK_LIBRARIES)
    if(am_libs)
      list(APPEND am_queue ${am_libs})
    endif()
  endwhile()
  set(${am_out} ${am_files} PARENT_SCOPE)
endfunction()

if(AM_PYTHON3)
  set(am_man_dir ${CMAKE_SOURCE_DIR}/dist/man)
  foreach(am_program alarm_manager alarmctl rmsd rmsctl)
    if(TARGET ${am_program})
      am_program_sources(${am_program} am_sources)
      file(GLOB am_page ${am_man_dir}/${am_program}.[1-8])
      add_test(NAME ManSettings.${am_program}
               COMMAND ${AM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/man_settings.py env ${am_page}
                       $<TARGET_FILE:${am_program}> ${am_sources})
      set_tests_properties(ManSettings.${am_program} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
    endif()
  endforeach()
  am_program_sources(alarm_manager am_daemon_sources)
  set(am_config_sources ${am_daemon_sources})
  if(TARGET alarmctl)
    am_program_sources(alarmctl am_alarmctl_sources)
    list(APPEND am_config_sources ${am_alarmctl_sources})
    list(REMOVE_DUPLICATES am_config_sources)
  endif()
  add_test(NAME ManSettings.alarm_manager.conf
           COMMAND ${AM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/man_settings.py config
                   ${am_man_dir}/alarm_manager.conf.5 ${am_config_sources})
  add_test(NAME ManSettings.sendalarm.sh
           COMMAND ${AM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/man_settings.py shell
                   ${am_man_dir}/sendalarm.sh.8 ${CMAKE_SOURCE_DIR}/scripts/sendalarm.sh)
  set_tests_properties(ManSettings.alarm_manager.conf ManSettings.sendalarm.sh PROPERTIES
                       SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
