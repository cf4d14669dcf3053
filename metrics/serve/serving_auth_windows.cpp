// The Windows build refuses a configuration with users (see
// web_config_windows.cpp), so no checker is ever asked; none passes.
#include "serving_auth.h"

struct BasicAuthChecker::State {};

// The interface is the Linux checker's, which moves the users in and keeps
// its state in the object.
// NOLINTBEGIN(performance-unnecessary-value-param,readability-convert-member-functions-to-static)

BasicAuthChecker::BasicAuthChecker(std::map<std::string, std::string> /*users*/) {}
BasicAuthChecker::~BasicAuthChecker() = default;
bool BasicAuthChecker::check(const std::string& /*user*/, const std::string& /*password*/) {
    return false;
}
bool BasicAuthChecker::remembered(const std::string& /*user*/, const std::string& /*password*/) {
    return false;
}
// NOLINTEND(performance-unnecessary-value-param,readability-convert-member-functions-to-static)
