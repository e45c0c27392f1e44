/*
 * Sets the peer name a TLS connection must verify, telling IP addresses from host names by whether
 * the text parses as an address.
 */
#include "common/tls_name.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace corvelle::tls {

bool expectPeerName(SSL* ssl, const std::string& name) {
    boost::system::error_code notIp;
    boost::asio::ip::make_address(name, notIp);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Returns before the host name call, so no indication is sent for an address.
    if (!notIp)
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

}  // namespace corvelle::tls
