// The TLS module's entry point: the table the program finds by name.
#include "tls_module.h"
#include "tls_openssl.h"

extern "C" __attribute__((visibility("default"))) const TlsModule* korvane_tls_module() {
    static const TlsModule module{kTlsModuleVersion, sizeof(TlsModule), makeOpensslContext,
                                  startOpensslSession};
    return &module;
}
