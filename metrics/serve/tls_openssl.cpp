#include "tls_openssl.h"

#include <openssl/ssl.h>

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

std::shared_ptr<TlsContext> makeTlsContext(const TlsConfig& config, std::string& error) {
    auto tls = std::make_shared<TlsContext>();
    ssl::context& ctx = tls->ssl;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, config.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
    error_code ec;
    ctx.use_certificate_chain_file(config.certFile, ec);
    if (ec) {
        error = "cannot load the certificate " + config.certFile + ": " + ec.message();
        return nullptr;
    }
    ctx.use_private_key_file(config.keyFile, ssl::context::pem, ec);
    if (ec) {
        error = "cannot load the private key " + config.keyFile + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        error = "the private key " + config.keyFile + " does not match the certificate " +
                config.certFile;
        return nullptr;
    }
    if (!config.clientCaFile.empty()) {
        ctx.load_verify_file(config.clientCaFile, ec);
        STACK_OF(X509_NAME)* names =
            ec ? nullptr : SSL_load_client_CA_file(config.clientCaFile.c_str());
        if (ec || names == nullptr) {
            error = "cannot load the client CA file " + config.clientCaFile +
                    (ec ? ": " + ec.message() : std::string());
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(native, names);
    }
    static const unsigned char context[] = "korvane-metrics";
    SSL_CTX_set_session_id_context(native, context, sizeof context - 1);
    auto acceptAny = [](bool, ssl::verify_context&) { return true; };
    switch (config.clientAuth) {
    case ClientAuth::None:
        ctx.set_verify_mode(ssl::verify_none);
        break;
    case ClientAuth::Request:
        ctx.set_verify_mode(ssl::verify_peer);
        ctx.set_verify_callback(acceptAny);
        break;
    case ClientAuth::RequireAny:
        ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        ctx.set_verify_callback(acceptAny);
        break;
    case ClientAuth::VerifyIfGiven:
        ctx.set_verify_mode(ssl::verify_peer);
        break;
    case ClientAuth::RequireAndVerify:
        ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        break;
    }
    return tls;
}
