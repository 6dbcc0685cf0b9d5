#pragma once

#include "NotificationCenter.h"
#include "QorDomesticUser.h"
#include "SecureStorageManager.h"

// The shared entry point of the signed-in user's store: saves announce a sign-in with
// "user_login". Readers load through storageManager() with userDataFile.
class PaskUserTool {
public:
    static PaskUserTool& shared();
    PaskUserTool(SecureStorageManager& storageManager, NotificationCenter& center)
        : storageManager_(storageManager), center_(center)
    {
    }

    SecureStorageManager& storageManager() const { return storageManager_; }
    const std::string credentialsKey = "user_credentials";
    const std::string userDataFile = "user_data.encrypted";

    // Posts "user_login" once per successful save, never after a failed one.
    bool saveUser(const QorDomesticUser& user);
    // The stored user (a fresh load each time: no copy is kept).
    std::optional<QorDomesticUser> loadUser() const { return storageManager_.loadUser(userDataFile); }

private:
    SecureStorageManager& storageManager_;
    NotificationCenter& center_;
};
