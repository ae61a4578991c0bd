# VANTREL_DEV_BUILD: whether the program reads .env, the development addresses of the server and
# the identity provider, and takes control lines on its standard input. The cache entry holds
# AUTO (the default), ON or OFF; AUTO follows the build type at every configure (ON for Debug
# builds only), so a tree first configured as Debug and then as RelWithDebInfo builds a release
# program. ON or OFF overrides the build type until the entry is set back to AUTO.

set(_vantrel_dev_build_help
  "Development build (.env, development addresses, standard-input control): AUTO follows the build type (ON for Debug), ON or OFF overrides it")
# The entry that option() wrote in a tree configured before held the default of that tree's first
# build type, not a choice: it gives way to AUTO.
set(_vantrel_dev_build_option_help "Read .env and the development server addresses (development builds only)")

# vantrel_resolve_dev_build(<out_var>): sets <out_var> to ON or OFF in the caller's scope.
function(vantrel_resolve_dev_build out_var)
  get_property(_type CACHE VANTREL_DEV_BUILD PROPERTY TYPE)
  get_property(_help CACHE VANTREL_DEV_BUILD PROPERTY HELPSTRING)
  if(_type STREQUAL "BOOL" AND _help STREQUAL _vantrel_dev_build_option_help)
    unset(VANTREL_DEV_BUILD CACHE)
  endif()
  set(VANTREL_DEV_BUILD AUTO CACHE STRING "${_vantrel_dev_build_help}")
  set_property(CACHE VANTREL_DEV_BUILD PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "$CACHE{VANTREL_DEV_BUILD}" _choice)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
  if(_choice STREQUAL "AUTO" OR _choice STREQUAL "")
    if(_build_type STREQUAL "DEBUG")
      set(_value ON)
    else()
      set(_value OFF)
    endif()
  elseif(_choice MATCHES "^(ON|1|YES|Y|TRUE)$")
    set(_value ON)
  elseif(_choice MATCHES "^(OFF|0|NO|N|FALSE)$")
    set(_value OFF)
  else()
    message(FATAL_ERROR "VANTREL_DEV_BUILD is '$CACHE{VANTREL_DEV_BUILD}': use AUTO, ON or OFF")
  endif()
  set(${out_var} ${_value} PARENT_SCOPE)
endfunction()
