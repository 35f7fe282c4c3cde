# Constants fixed at build time. Defaults sit on the reserved .example domain so that a
# build nobody configured never talks to a real host.
set(OMS_BASE_URL "https://oms.example" CACHE STRING "Origin of the OMS web service used by the cloud requests")
set(OMS_DOMAIN "oms.example" CACHE STRING "Host name of the OMS production site (CORS)")
set(OMS_PREVIEW_ORIGIN "https://preview.oms.example" CACHE STRING "Origin of the OMS preview deployment (CORS)")
set(PREVIEW_DOMAIN "preview-host.example" CACHE STRING "Domain of the hosting service of OMS previews (CORS)")
set(APP_IDENTIFIER "com.example.print-agent" CACHE STRING "Reverse-domain application identifier")
set(UPDATE_FEED_URL "https://oms.example/download/print-agent/updater.json" CACHE STRING "Update feed")
set(UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 minisign public key of the update feed")
# The administrator's policy for every user of the computer (docs/fleet.md); owned by root.
set(POLICY_FILE "/etc/norva-print-agent/policy.json" CACHE STRING "System-wide policy file")

set(BUILD_CONFIG_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in ${BUILD_CONFIG_DIR}/build_config.hpp @ONLY)
# The vendor's Debian package repository. With both set, the package installs an apt source for
# its own release, signed by this key, so the system's software updates bring new versions.
set(APT_REPOSITORY_URL "" CACHE STRING "URL of the signed package repository (packaging/publish_repository.sh writes it)")
set(APT_REPOSITORY_KEY "" CACHE FILEPATH "OpenPGP public key file (armored or binary) that signs the repository")
