// Saves one user into the store under <data root> and, when a point is named, kills itself with
// SIGKILL there: user_store_crash_helper <data root> <uid> [half-written|written-not-renamed]
#include <csignal>
#include <string>

#include "SecureStorageManager.h"
#include "user_store_test_keys.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    auto options = userstoretest::Options(argv[1]);
    const std::string point = argc > 3 ? argv[3] : "";
    options.savePointHook = [&](SecureStorageManager::SavePoint at) {
        if ((at == SecureStorageManager::SavePoint::halfWritten && point == "half-written") ||
            (at == SecureStorageManager::SavePoint::writtenNotRenamed && point == "written-not-renamed")) {
            std::raise(SIGKILL);
        }
    };
    SecureStorageManager manager(options);
    QorDomesticUser user;
    user.uid = argv[2];
    user.token = std::string(200, 't');  // several blocks, so "half written" is a real torn file
    return manager.saveUser(user, "user_data.encrypted") ? 0 : 1;
}
