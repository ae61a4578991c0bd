# Where the page build puts its output; shared by frontend/ and src/assets/.
if(VANTREL_BUILD_FRONTEND)
  set(VANTREL_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
  set(VANTREL_FRONTEND_HARNESS ${CMAKE_BINARY_DIR}/frontend/harness)
else()
  set(VANTREL_FRONTEND_DIST ${CMAKE_SOURCE_DIR}/frontend/dist)
  set(VANTREL_FRONTEND_HARNESS "")
endif()
set(VANTREL_FRONTEND_MANIFEST ${VANTREL_FRONTEND_DIST}/vantrel-manifest.json)
