# The audit of linked plug-ins (tools/audit, `pelmo-audit`) and the marks it relies on.
#
# pelmo_marked_unmetered(<target>) compiles <target> with the metering pass in mark-only mode: its
# code stays unmetered, and every function it defines is marked as the package's own unmetered
# code, so that a plug-in which links it still passes the audit (every function of a plug-in must
# carry a mark of the pass). For the package's libraries that plug-ins link (the metering runtime,
# the GPU access layer and what it uses), never for a solver's code.
#
# pelmo_audit_after_link(<target>) runs the audit on <target>'s file each time it is linked, its
# build note (pelmo_plugin_build_note) required; a refused plug-in fails the build (the file is
# deleted, so the next build tries again).
# PELMO_AUDIT is the audit program: the package's own (an installed package sets it to its file)
# or the `pelmo-audit` target of this build.
if(NOT DEFINED PELMO_AUDIT)
  set(PELMO_AUDIT pelmo-audit)
endif()

function(pelmo_marked_unmetered target)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fpass-plugin=${PELMO_FUEL_PASS}>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fplugin=${PELMO_FUEL_PASS}>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-mllvm -fuel-mark-unmetered>")
  if(TARGET fuel_pass)
    add_dependencies(${target} fuel_pass)
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources EXCLUDE REGEX "^\\$<")
  if(sources)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
                                PROPERTIES OBJECT_DEPENDS "${PELMO_FUEL_PASS}")
  endif()
endfunction()

function(pelmo_audit_after_link target)
  if(TARGET ${PELMO_AUDIT})
    set(audit "$<TARGET_FILE:${PELMO_AUDIT}>")
    add_dependencies(${target} ${PELMO_AUDIT})
  else()
    set(audit "${PELMO_AUDIT}")
  endif()
  # A cross build runs the audit of the target machine under its emulator.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND sh -c "${emulator} \"$0\" --require-build-note \"$1\" || { rm -f \"$1\"; exit 2; }"
            "${audit}" "$<TARGET_FILE:${target}>"
    COMMENT "Auditing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
