#pragma once

#include <string>

// Where the cloud-phone session takes the signed-in user's id and token when a caller gives none.
// The application answers from the stored user, empty texts when nobody is signed in.
class UserIdentityProviding {
public:
    virtual ~UserIdentityProviding() = default;
    virtual std::string userID() const = 0;
    virtual std::string userToken() const = 0;
};
