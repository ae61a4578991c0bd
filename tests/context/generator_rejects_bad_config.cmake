# Runs the context generator on copies of config/ with one bad value each and expects it to fail
# with a message naming the fault and to write nothing. The unchanged copy must pass, so that each
# failure is the bad value's doing.
#
#   cmake -DGENERATOR=… -DCONFIG_DIR=… -DSETTINGS=… [-DWORK_DIR=…] -P generator_rejects_bad_config.cmake

# The cases are written beneath the test's own temporary folder unless WORK_DIR says otherwise.
if(NOT DEFINED WORK_DIR AND DEFINED ENV{TMPDIR})
  set(WORK_DIR "$ENV{TMPDIR}/generator_cases")
endif()
foreach(_var GENERATOR CONFIG_DIR SETTINGS WORK_DIR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
get_filename_component(_settings_name "${SETTINGS}" NAME)
set_property(GLOBAL PROPERTY generator_case_failures "")

# check_case(<name> <file> <find> <replacement> <expected message part>); an empty <file> runs
# the unchanged configuration and expects success.
function(check_case name file find replacement expected)
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(dir "${WORK_DIR}/${id}")
  file(COPY "${CONFIG_DIR}/" DESTINATION "${dir}/config")
  file(COPY "${SETTINGS}" DESTINATION "${dir}")
  if(NOT file STREQUAL "")
    if(file STREQUAL "settings")
      set(target "${dir}/${_settings_name}")
    else()
      set(target "${dir}/config/${file}")
    endif()
    file(READ "${target}" text)
    string(FIND "${text}" "${find}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "case '${name}': '${find}' is not in ${file}; the case is out of date")
    endif()
    string(REPLACE "${find}" "${replacement}" text "${text}")
    file(WRITE "${target}" "${text}")
  endif()
  execute_process(
    COMMAND "${GENERATOR}" --config-dir "${dir}/config" --settings "${dir}/${_settings_name}"
      --header "${dir}/out/build_config.hpp" --source "${dir}/out/context_tables.cpp"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(problem "")
  if(file STREQUAL "")
    if(NOT rc EQUAL 0)
      set(problem "the unchanged configuration failed: ${err}")
    endif()
  elseif(rc EQUAL 0)
    set(problem "case '${name}': the generator accepted the bad value")
  else()
    string(FIND "${err}" "${expected}" found)
    if(found EQUAL -1)
      set(problem "case '${name}': expected '${expected}' in: ${err}")
    elseif(EXISTS "${dir}/out/context_tables.cpp" OR EXISTS "${dir}/out/build_config.hpp")
      set(problem "case '${name}': the generator wrote output although it failed")
    else()
      message(STATUS "case '${name}': refused: ${err}")
    endif()
  endif()
  if(problem)
    set_property(GLOBAL APPEND PROPERTY generator_case_failures "${problem}")
  endif()
endfunction()

check_case("good" "" "" "" "")
check_case("bad version" vantrel.conf.json
  [=["version": "${VANTREL_VERSION}"]=] [=["version": "1.2"]=] "invalid version `1.2`")
check_case("bad version setting" settings
  [=[VANTREL_VERSION=]=] [=[VANTREL_VERSION=v]=] "setting VANTREL_VERSION: invalid version")
check_case("bad dev URL" vantrel.conf.json
  [=["devUrl": "http://localhost:1425/"]=] [=["devUrl": "localhost 1425"]=] "build.devUrl")
check_case("http update feed" settings
  [=[VANTREL_UPDATER_ENDPOINT=https://]=] [=[VANTREL_UPDATER_ENDPOINT=http://]=] "must be an https URL")
check_case("update feed path" settings
  [=[/latest.json]=] [=[/feed.json]=] [=[ends in "/latest.json"]=])
check_case("bad API host" settings
  [=[VANTREL_API_EU_HOST=]=] [=[VANTREL_API_EU_HOST=-bad_host.]=] "is not a host name")
check_case("built-in server with a path" settings
  [=[VANTREL_BUILTIN_SERVER_URL=https://api-eu.vantrel.com]=] [=[VANTREL_BUILTIN_SERVER_URL=https://api-eu.vantrel.com/v1]=]
  "https origin without a path")
check_case("bad public key" settings
  [=[VANTREL_UPDATER_PUBKEY=]=] [=[VANTREL_UPDATER_PUBKEY=AAAA]=] "minisign public-key file")
check_case("bad client id" settings
  [=[VANTREL_AUTH_CLIENT_ID=]=] [=[VANTREL_AUTH_CLIENT_ID=x]=] "client identifier of 32")
check_case("bad window label" grants.json
  [=[["hud"]]=] [=[["hud window"]]=] "bad window label `hud window`")
check_case("bad label pattern" grants.json
  [=[["hud"]]=] [=[["hu[d"]]=] "invalid glob pattern `hu[d`")
check_case("bad main window key" vantrel.conf.json
  [=["center": false]=] [=["centre": false]=] "unknown field `centre`")
check_case("duplicate grant key" grants.json
  [=["plugin:window|show"]=] [=["plugin:window|hide"]=] "duplicate grant key `plugin:window|hide`")
check_case("unknown scope id" grants.json
  [=["scope": 5]=] [=["scope": 9]=] "unknown scope id 9")
check_case("bad grant key" grants.json
  [=["plugin:os|arch"]=] [=["os|arch"]=] "bad grant key `os|arch`")
check_case("bad fetch scope pattern" scopes.json
  [=[{ "id": 1, "allow": [{ "url": "https://${VANTREL_API_EU_HOST}/*" }]=]
  [=[{ "id": 1, "allow": [{ "url": "https://${VANTREL_API_EU_HOST}/(x" }]=] "invalid http scope entry")
check_case("unknown setting in config" scopes.json
  [=[${VANTREL_API_US_HOST}]=] [=[${VANTREL_API_XX_HOST}]=] "unknown setting `VANTREL_API_XX_HOST`")
check_case("duplicate JSON key" vantrel.conf.json
  [=["identifier": "com.vantrel",]=] [=["identifier": "com.vantrel", "identifier": "x",]=]
  "the key `identifier` is given twice")
check_case("third-party script host" vantrel.conf.json
  [=["script-src": ["'self'", "'unsafe-inline'"]]=] [=["script-src": ["'self'", "https://*.googleapis.com"]]=]
  "`script-src` names the source `https://*.googleapis.com`")
check_case("host source with a path" vantrel.conf.json
  [=["frame-src": ["'self'", "https:"]]=] [=["frame-src": ["'self'", "https://example.com/x"]]=]
  "must be a scheme and host only")
check_case("relative deny path" vantrel.conf.json
  [=["$APPDATA/backups/**"]=] [=["backups/**"]=] "the asset path `backups/**` begins with neither")
check_case("deny path with .." vantrel.conf.json
  [=["$APPDATA/backups/**"]=] [=["$APPDATA/../backups/**"]=] "must not contain")
check_case("unknown asset scope key" vantrel.conf.json
  [=["deny": []=] [=["refuse": []=] "unknown key `refuse`")

get_property(_failures GLOBAL PROPERTY generator_case_failures)
if(_failures)
  string(REPLACE ";" "\n" _failures "${_failures}")
  message(FATAL_ERROR "${_failures}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
