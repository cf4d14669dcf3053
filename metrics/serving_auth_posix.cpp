// bcrypt through glibc's libcrypt (crypt_r), digests through OpenSSL.
#include "serving_auth.h"
#include "serving_parts.h"

#include <crypt.h>
#include <openssl/sha.h>

#include <set>

namespace {

constexpr std::size_t kCacheEntries = 64;

std::string cacheKey(const std::string& user, const std::string& password) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    return user + '\0' + std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

} // namespace

struct BasicAuthChecker::State {
    std::map<std::string, std::string> users;
    std::string dummyHash;
    std::set<std::string> verified;
    crypt_data data{};
};

BasicAuthChecker::BasicAuthChecker(std::map<std::string, std::string> users)
    : state_(std::make_unique<State>()) {
    state_->users = std::move(users);
    state_->dummyHash = state_->users.begin()->second;
}

BasicAuthChecker::~BasicAuthChecker() = default;

bool BasicAuthChecker::check(const std::string& user, const std::string& password) {
    auto found = state_->users.find(user);
    bool known = found != state_->users.end();
    std::string key = cacheKey(user, password);
    if (known && state_->verified.contains(key)) {
        return true;
    }
    const std::string& hash = known ? found->second : state_->dummyHash;
    const char* computed = crypt_r(password.c_str(), hash.c_str(), &state_->data);
    bool match = computed != nullptr && equalConstantTime(computed, hash);
    if (!known || !match) {
        return false;
    }
    if (state_->verified.size() >= kCacheEntries) {
        state_->verified.clear();
    }
    state_->verified.insert(key);
    return true;
}
