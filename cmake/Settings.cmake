# Deployment settings compiled in as defaults. Every one of them can be
# replaced at run time by conf/settings.yaml in the install directory or by an
# environment variable (see common/settings.h and docs/settings.md).
set(CORVELLE_CLOUD_API_URL "https://api.corvelle.cloud" CACHE STRING "Cloud API base URL (origin, no trailing slash)")
set(CORVELLE_CLOUD_WEB_URL "https://corvelle.cloud/" CACHE STRING "The cloud's web site, which the launcher offers when the machine has no services")
set(CORVELLE_CLOUD_DOMAIN_SUFFIX ".corvelle.cloud" CACHE STRING "Cloud domain suffix, beginning with a full stop")
set(CORVELLE_RELAY_ENDPOINTS "relay1.corvelle.cloud:45626;relay2.corvelle.cloud:45626;relay3.corvelle.cloud:45626" CACHE STRING "Tunnel relay endpoints (host:port, ;-separated)")
set(CORVELLE_RELAY_CA_FILE "conf/relay-ca.pem" CACHE STRING "Relay CA certificate (PEM), relative to the install directory unless absolute")
set(CORVELLE_TUNNEL_CERT_FILE "conf/tunnel-client.pem" CACHE STRING "Tunnel client certificate (PEM)")
set(CORVELLE_TUNNEL_KEY_FILE "conf/tunnel-client.key" CACHE STRING "Tunnel client private key (PEM)")
set(CORVELLE_ADMIN_PASSWORD "" CACHE STRING "Initial administrator password; empty means generate one at first run")
set(CORVELLE_SYNC_DISCOVERY_HOST "discovery.corvelle.cloud" CACHE STRING "Syncthing discovery and STUN host")
set(CORVELLE_SYNC_DISCOVERY_ID "" CACHE STRING "Device ID of the Syncthing discovery server")
set(CORVELLE_SYNC_RELAYS "" CACHE STRING "Syncthing relays as host=deviceid, ;-separated (three are used)")
set(CORVELLE_DB_DIR_LINUX "/etc/corvelle" CACHE STRING "Database directory on Linux")
configure_file(${CMAKE_CURRENT_LIST_DIR}/../common/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
