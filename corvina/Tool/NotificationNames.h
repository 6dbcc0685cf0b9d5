#pragma once

// Notifications that carry messages between windows.
namespace NotificationNames {

// From a pop-up web window to the main window ("from-child-to-main").
inline constexpr const char* kChildToMainMessage = "childToMainMessage";
// From the main window to the pop-up web windows ("from-main-to-child").
inline constexpr const char* kMainToChildMessage = "mainToChildMessage";
// The standby-mode setting changed; user info "type" and "data".
inline constexpr const char* kStandbyMode = "standby-mode";

// The signed-in user was saved (a sign-in); no user info.
inline constexpr const char* kUserLogin = "user_login";
// The user signed out; observed like kUserLogin.
inline constexpr const char* kUserLogout = "user_logout";

}  // namespace NotificationNames
