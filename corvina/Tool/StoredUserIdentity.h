#pragma once

#include <functional>
#include <optional>
#include <string>

#include "QorDomesticUser.h"
#include "UserIdentityProviding.h"

// The application's identity for the cloud-phone session: the stored user, loaded again at every
// question (there is no copy in memory), or empty texts when nobody is signed in.
class StoredUserIdentity : public UserIdentityProviding {
public:
    using Loader = std::function<std::optional<QorDomesticUser>()>;

    // By default the shared user store's user file.
    StoredUserIdentity();
    explicit StoredUserIdentity(Loader load) : load_(std::move(load)) {}

    std::string userID() const override;
    std::string userToken() const override;

private:
    Loader load_;
};
