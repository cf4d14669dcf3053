/*
 * Builds the OpenSSL server context from the web configuration. Protocol limits come first, then
 * the certificate and key, the client CAs and the check on client certificates. A step that fails
 * writes its reason to error, and the caller gets null instead of a half-configured context.
 */
#include "tls_openssl.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The length comes from the ASN.1 string, not from a closing zero, so a zero byte inside a name
// stays in the text and takes part in the comparison.
std::string asText(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
            static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// Whether one of the certificate's subject alternative names (DNS, IP,
// e-mail, URI) is in allowed, exactly.
bool sanAllowed(X509* cert, const std::vector<std::string>& allowed) {
    // This decoded copy belongs to the function and is freed below; it is null when the
    // certificate has no such extension.
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        return false;
    }
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        std::string text;
        if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
            text = asText(name->d.ia5);
        } else if (name->type == GEN_IPADD) {
            const std::string bytes = asText(name->d.ip);
            char buffer[INET6_ADDRSTRLEN] = {};
            const int family = bytes.size() == 4 ? AF_INET : bytes.size() == 16 ? AF_INET6 : 0;
            if (family != 0 && inet_ntop(family, bytes.data(), buffer, sizeof buffer) != nullptr) {
                text = buffer;
            }
        }
        for (const std::string& a : allowed) {
            // Empty text means a kind of name not handled here or an address of odd length; it
            // must not match an empty entry in allowed.
            found = found || (!text.empty() && text == a);
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

bool loadClientCa(ssl::context& ctx, const TlsConfig& config, std::string& error) {
    SSL_CTX* native = ctx.native_handle();
    error_code ec;
    if (!config.clientCaFile.empty()) {
        // The file is read twice: here for the certificates to trust, then for the CA names sent
        // to clients when asking for a certificate.
        ctx.load_verify_file(config.clientCaFile, ec);
        STACK_OF(X509_NAME)* names =
            ec ? nullptr : SSL_load_client_CA_file(config.clientCaFile.c_str());
        if (ec || names == nullptr) {
            error = "cannot load the client CA file " + config.clientCaFile +
                    (ec ? ": " + ec.message() : std::string());
            return false;
        }
        // The context takes ownership of names, so it must not be freed here.
        SSL_CTX_set_client_CA_list(native, names);
        return true;
    }
    // Inline: every certificate of the PEM text trusted and named.
    BIO* bio = BIO_new_mem_buf(config.clientCa.data(), static_cast<int>(config.clientCa.size()));
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference and the CA list copies the name, so cert is still ours
        // to free.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(native), cert);
        SSL_CTX_add_client_CA(native, cert);
        X509_free(cert);
        ++count;
    }
    BIO_free(bio);
    if (count == 0) {
        error = "tls_server_config: client_ca holds no PEM certificate";
        return false;
    }
    return true;
}

// OpenSSL takes such lists as one string: "X25519" and "P-256" become "X25519:P-256". No names
// give "", which setProtocol reads as keeping OpenSSL's defaults.
std::string colonList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) {
            list += ':';
        }
        list += name;
    }
    return list;
}

// Versions, cipher suites and curves.
bool setProtocol(SSL_CTX* native, const TlsConfig& config, std::string& error) {
    // Any minimum other than 13 means TLS 1.2, and any maximum other than 12 means TLS 1.3.
    SSL_CTX_set_min_proto_version(native,
                                  config.minVersion == 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native,
                                  config.maxVersion == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    if (config.preferServerCipherSuites) {
        SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    const std::string suites = colonList(config.cipherSuites);
    // The call fails only if no suite at all could be selected, so one usable name is enough. It
    // governs TLS 1.2; the TLS 1.3 suites are set apart from it and stay as they are.
    if (!suites.empty() && SSL_CTX_set_cipher_list(native, suites.c_str()) != 1) {
        error = "tls_server_config: cipher_suites: OpenSSL offers none of " + suites;
        return false;
    }
    const std::string curves = colonList(config.curves);
    if (!curves.empty() && SSL_CTX_set1_groups_list(native, curves.c_str()) != 1) {
        error = "tls_server_config: curve_preferences: OpenSSL refuses " + curves;
        return false;
    }
    return true;
}

// The certificate chain and its key, from files or inline.
bool loadIdentity(ssl::context& ctx, const TlsConfig& config, std::string& error) {
    error_code ec;
    // Inline text wins over the file when both are given; the key below follows the same rule, and
    // the names used in errors match the choice.
    if (!config.cert.empty()) {
        ctx.use_certificate_chain(boost::asio::buffer(config.cert), ec);
    } else {
        ctx.use_certificate_chain_file(config.certFile, ec);
    }
    const std::string certName = config.cert.empty() ? config.certFile : "(cert, inline)";
    if (ec) {
        error = "cannot load the certificate " + certName + ": " + ec.message();
        return false;
    }
    if (!config.key.empty()) {
        ctx.use_private_key(boost::asio::buffer(config.key), ssl::context::pem, ec);
    } else {
        ctx.use_private_key_file(config.keyFile, ssl::context::pem, ec);
    }
    const std::string keyName = config.key.empty() ? config.keyFile : "(key, inline)";
    if (ec) {
        error = "cannot load the private key " + keyName + ": " + ec.message();
        return false;
    }
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        error = "the private key " + keyName + " does not match the certificate " + certName;
        return false;
    }
    return true;
}

// Which client certificates pass: the chain as OpenSSL judged it (or any,
// where it is not checked), then the client's names where they are
// restricted.
void setClientCheck(ssl::context& ctx, const TlsConfig& config) {
    const bool checkChain = config.clientAuth == ClientAuth::VerifyIfGiven ||
                            config.clientAuth == ClientAuth::RequireAndVerify;
    // The callback runs during later handshakes, so it holds copies of the flag and the names and
    // no reference to config.
    ctx.set_verify_callback(
        [checkChain, sans = config.clientAllowedSans](bool preverified, ssl::verify_context& v) {
            // Returning true despite a failed preverified accepts the certificate, which is how
            // Request and RequireAny take a chain that OpenSSL cannot verify.
            if (checkChain && !preverified) {
                return false;
            }
            X509_STORE_CTX* store = v.native_handle();
            // Depth 0 is the client's own certificate; the CAs above it are not held to the
            // allowed names.
            if (sans.empty() || X509_STORE_CTX_get_error_depth(store) != 0) {
                return true;
            }
            return sanAllowed(X509_STORE_CTX_get_current_cert(store), sans);
        });
    switch (config.clientAuth) {
    case ClientAuth::None:
        ctx.set_verify_mode(ssl::verify_none);
        break;
    case ClientAuth::Request:
    case ClientAuth::VerifyIfGiven:
        // The client is asked for a certificate but may send none. Both cases share this mode, and
        // checkChain in the callback tells them apart.
        ctx.set_verify_mode(ssl::verify_peer);
        break;
    case ClientAuth::RequireAny:
    case ClientAuth::RequireAndVerify:
        // Without the second flag a client that sends no certificate would still get through.
        ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        break;
    }
}

} // namespace

std::shared_ptr<TlsContext> makeOpensslContext(const TlsConfig& config, std::string& error) {
    auto tls = std::make_shared<TlsContext>();
    ssl::context& ctx = tls->ssl;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    SSL_CTX* native = ctx.native_handle();
    // The read and write buffers (about 34 KiB a connection) freed while a
    // connection waits.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (!setProtocol(native, config, error) || !loadIdentity(ctx, config, error)) {
        return nullptr;
    }
    if ((!config.clientCaFile.empty() || !config.clientCa.empty()) &&
        !loadClientCa(ctx, config, error)) {
        return nullptr;
    }
    static const unsigned char context[] = "korvane-metrics";
    // OpenSSL wants this id on a server that verifies clients, or resuming a session fails. The
    // closing zero is left out: 16 bytes less one is 15.
    SSL_CTX_set_session_id_context(native, context, sizeof context - 1);
    setClientCheck(ctx, config);
    return tls;
}
