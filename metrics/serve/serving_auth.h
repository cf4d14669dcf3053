// Basic authentication against the web configuration's bcrypt hashes.
#pragma once

#include <map>
#include <memory>
#include <string>

class BasicAuthChecker {
  public:
    // users: user -> bcrypt hash, already checked well formed; not empty.
    explicit BasicAuthChecker(std::map<std::string, std::string> users);
    ~BasicAuthChecker();
    BasicAuthChecker(const BasicAuthChecker&) = delete;
    BasicAuthChecker& operator=(const BasicAuthChecker&) = delete;

    // Whether the password is the user's. An unknown user's password is
    // checked against the costliest configured hash all the same, and a
    // cheaper hash's check is padded to that hash's time, so the time taken
    // tells neither which users exist nor their costs; a user or password
    // with a NUL byte never passes. Successful checks are
    // remembered (a bounded cache of the user and a keyed digest of the
    // password) so a scraper pays bcrypt's cost once. Tens of milliseconds:
    // the listener calls it on a thread of its own.
    bool check(const std::string& user, const std::string& password);

    // Whether check succeeded for this user and password before and is
    // remembered: cheap, for the listener's own thread.
    bool remembered(const std::string& user, const std::string& password);

  private:
    struct State;
    std::unique_ptr<State> state_;
};
