// The server name a TLS client expects, shared by every outgoing TLS
// connection (cloud calls and the tunnel).
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace corvelle::tls {

// Makes `ssl` accept only a certificate that names `name`: a host name
// (also sent as server name indication; no partial wildcards such as
// "w*.example.com") or an IP address literal, without brackets (never sent
// as an indication, which carries host names only). False when OpenSSL
// refuses the name: the connection must then not go ahead.
bool expectPeerName(SSL* ssl, const std::string& name);

}  // namespace corvelle::tls
