/*
 * Saves the signed-in user through the storage manager, prints the outcome and announces a
 * success. Delivery is synchronous, so "user_login" handlers have finished before saveUser()
 * returns.
 */
#include "PaskUserTool.h"

#include <cstdio>

#include "NotificationNames.h"

PaskUserTool& PaskUserTool::shared()
{
    static PaskUserTool tool(SecureStorageManager::shared(), NotificationCenter::defaultCenter());
    return tool;
}

bool PaskUserTool::saveUser(const QorDomesticUser& user)
{
    const bool saved = storageManager_.saveUser(user, userDataFile);
    std::fputs(saved ? "用户数据保存成功\n" : "用户数据保存失败\n", stdout);
    std::fflush(stdout);
    if (saved) {
        center_.post(NotificationNames::kUserLogin);
    }
    return saved;
}
