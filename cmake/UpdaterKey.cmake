# The updater's public key and the rule that a release build carries a real one.
#
# VANTREL_DEVELOPMENT_UPDATER_PUBKEY is the default of the cache variable VANTREL_UPDATER_PUBKEY: a
# development key whose private half was not kept, so no update ever verifies against it. A build
# meant for distribution (CMAKE_BUILD_TYPE Release or MinSizeRel) must set the public key that
# matches the key signing the published updates; vantrel_check_updater_key stops the configure
# step otherwise.

set(VANTREL_DEVELOPMENT_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDZBMTI3Q0IwNDE5NjY0MgpSV1JDWmhrRXl5ZWhCdi94cVEzT2NHbjlhbzF5YTdqZ0psbllHM1hjeXh4d0pkY2NpNmRqbmdFRAo=")

# vantrel_check_updater_key(<build type> <public key>)
function(vantrel_check_updater_key build_type key)
  string(TOUPPER "${build_type}" _type)
  if(NOT (_type STREQUAL "RELEASE" OR _type STREQUAL "MINSIZEREL"))
    return()
  endif()
  string(STRIP "${key}" _key)
  if(_key STREQUAL "" OR _key STREQUAL VANTREL_DEVELOPMENT_UPDATER_PUBKEY)
    message(FATAL_ERROR
      "A ${build_type} build needs the updater's public key: VANTREL_UPDATER_PUBKEY is empty or "
      "the development key, whose private half was not kept, so the program could never verify "
      "an update. Configure with -DVANTREL_UPDATER_PUBKEY=<base64 of the minisign "
      "public-key file that matches the key signing the published updates>, or choose a "
      "development build type (Debug, RelWithDebInfo).")
  endif()
endfunction()
