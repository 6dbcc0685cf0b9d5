/*
 * Runs the loader for every question and answers with an empty text both without a user and
 * without the field.
 */
#include "StoredUserIdentity.h"

#include "PaskUserTool.h"

StoredUserIdentity::StoredUserIdentity() : load_([] { return PaskUserTool::shared().loadUser(); }) {}

std::string StoredUserIdentity::userID() const
{
    const auto user = load_();
    return user ? user->uid.value_or("") : std::string();
}

std::string StoredUserIdentity::userToken() const
{
    const auto user = load_();
    return user ? user->token.value_or("") : std::string();
}
