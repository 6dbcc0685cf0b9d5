// Fuzz target over the texts that reach the application from outside, one parser per value of the
// first byte (low three bits): the backend's answers (decoded as the version record, as a wrapped
// upload check and as a user record, under each parsing strategy), the encrypted answers (as they
// come, and with the rest of the input encrypted under the request's key so the decrypted text is
// the fuzzer's), the image server's request bytes, the package scheme's URL paths, the device's
// texts (its IME status, or with the rest of the first byte odd a pushed notification), the
// update task file and the configuration file. Nothing may throw, crash or leak.
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "AppConfig.h"
#include "CloudPhoneCommunicatorTypes.h"
#include "CloudPhonePushMessage.h"
#include "EmptyResponse.h"
#include "FileLogger.h"
#include "LocalImageServer.h"
#include "QorDomesticUser.h"
#include "QorEncryptionUtil.h"
#include "QorNetworkManager.h"
#include "UpdateInfo.h"
#include "VersionResponse.h"
#include "WebPackageScheme.h"
#include "quiet_output.h"
#include "test_files.h"
#include "web_fakes.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAesKey = "0123456789abcdefghijklmnopqrstuv";

int argc = 1;
char arg0[] = "outside_text_fuzz";
char* argv[] = {arg0, nullptr};

struct World {
    World()
    {
        package = fs::canonical(dir.path()) / "web";
        fs::create_directories(package / "assets");
        std::ofstream(package / "index.html") << "<html></html>";
        std::ofstream(package / "assets" / "a.png") << "png";
        std::ofstream(dir.path() / "outside.txt") << "x";
        fs::create_symlink(dir.path() / "outside.txt", package / "assets" / "link.png");
        image.storeImage({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, "7");
    }
    QuietFuzzOutput quiet;
    // The image server's thread is a Qt one.
    QCoreApplication app{argc, argv};
    testsupport::TempDir dir;
    fs::path package;
    LocalImageServer image{std::make_shared<testsupport::RecordingSettings>(), LocalImageServer::Options{}};
};

ResponseParsingStrategy strategyFor(uint8_t pick)
{
    switch (pick % 3) {
    case 0: return ResponseParsingStrategy::automatic();
    case 1: return ResponseParsingStrategy::wrapped();
    default: return ResponseParsingStrategy::direct();
    }
}

void decodeAnswer(uint8_t pick, const std::string& body)
{
    const auto strategy = strategyFor(pick);
    switch ((pick / 3) % 3) {
    case 0: (void)QorNetworkManager::parse<VersionResponse>(strategy, body); break;
    case 1: (void)QorNetworkManager::parse<QorAPIResponse<EmptyResponse>>(strategy, body); break;
    default: (void)QorNetworkManager::parse<QorDomesticUser>(strategy, body); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static World world;
    if (size == 0) {
        return 0;
    }
    const uint8_t pick = static_cast<uint8_t>(bytes[0] >> 3);
    const std::string body(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    switch (bytes[0] & 7) {
    case 0:
        decodeAnswer(pick, body);
        break;
    case 1:
        (void)QorEncryptionUtil::decryptResponse(body, (pick & 1) ? kAesKey : std::string_view());
        break;
    case 2:
        if (auto sealed = QorEncryptionUtil::aesEncryptBase64(body, kAesKey)) {
            (void)QorEncryptionUtil::decryptResponse(nlohmann::json{{"code", 0}, {"data", *sealed}}.dump(), kAesKey);
        }
        break;
    case 3:
        (void)world.image.respond(body);
        break;
    case 4:
        (void)WebPackageScheme::fileForURLPath(world.package.string(), body);
        (void)WebPackageScheme::entryURLWithSuffix((world.package / "index.html").string(), body);
        (void)WebPackageScheme::urlForFile(world.package.string(), body);
        break;
    case 5:
        if (pick & 1) {
            (void)CloudPhonePushMessage::parse(body);
        } else {
            const auto status = nlohmann::json::parse(body, nullptr, false);
            (void)CloudPhoneCommunicatorTypes::DeviceKeyboardState::fromImeStatus(status);
        }
        break;
    case 6:
        (void)UpdateTask::fromJson(nlohmann::json::parse(body, nullptr, false));
        (void)UpdateInfo::fromJson(nlohmann::json::parse(body, nullptr, false));
        break;
    default: {
        AppConfig config;
        (void)AppConfig::parse(body, config);
        (void)AppConfig::isValidHost(body);
        break;
    }
    }
    return 0;
}
