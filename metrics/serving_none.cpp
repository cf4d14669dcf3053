// Placeholder for the HTTP listener until it is built.
#include "serving.h"

std::unique_ptr<MetricsServer> startMetricsServer(const WebOptions& /*options*/,
                                                  ExpositionSource /*source*/, std::string& error) {
    error = "this build has no HTTP listener";
    return nullptr;
}
