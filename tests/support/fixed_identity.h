#pragma once

// A user identity that never changes, for the communicator's suites.

#include <string>
#include <utility>

#include "UserIdentityProviding.h"

namespace testsupport {

class FixedIdentity : public UserIdentityProviding {
public:
    FixedIdentity(std::string uid, std::string token) : uid_(std::move(uid)), token_(std::move(token)) {}
    std::string userID() const override { return uid_; }
    std::string userToken() const override { return token_; }

private:
    std::string uid_;
    std::string token_;
};

}  // namespace testsupport
