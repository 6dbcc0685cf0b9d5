// Fuzz target over the page's message handlers: the first byte chooses the handler (cloud phone,
// setting, install, window, log) and one of its message types, the rest is the message's "data"
// as JSON text. Each input runs through handle() against recording fakes, then the main queue is
// drained so the deferred answers run too. Nothing may throw, crash or leak.
#include <QApplication>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "CloudphoneMessageHandler.h"
#include "FileLogger.h"
#include "InstallMessageHandler.h"
#include "LanguageManager.h"
#include "LocalImageServer.h"
#include "NotificationCenter.h"
#include "PaskUserTool.h"
#include "SecureStorageManager.h"
#include "SettingMessageHandler.h"
#include "UserDefaults.h"
#include "Web2NativeMessageType.h"
#include "WebLogMessageHandler.h"
#include "WindowManager.h"
#include "WindowMessageHandler.h"
#include "fake_device_windows.h"
#include "main_pump.h"
#include "quiet_output.h"
#include "test_files.h"
#include "user_store_test_keys.h"
#include "web_fakes.h"

namespace {

namespace fs = std::filesystem;

// Drops the script text it is given and answers a waiting completion with two empty optionals, so
// code that waits for a script result still carries on. The answer is posted to the main executor
// rather than given inside evaluate, so it arrives only when the main queue is pumped.
class DiscardTarget : public IScriptTarget {
public:
    void evaluate(const std::string&, Completion completion) override
    {
        // A caller may pass no completion, and calling an empty one would fail. The closure
        // captures its own copy because the parameter is gone by the time the posted task runs.
        if (completion) {
            platform::MainExecutor::Post([completion] { completion(std::nullopt, std::nullopt); });
        }
    }
};

// QApplication takes argc by reference and keeps using it and argv, so both have to live as long
// as the application object. Namespace scope ensures that, and the null entry ends the array as it
// does for main.
int argc = 1;
char arg0[] = "web_handlers_fuzz";
char* argv[] = {arg0, nullptr};

// What lives across inputs: the application object, the folders, the user store and language.
struct World {
    // The members are already built when this body runs, so the folder, the sender and the target
    // exist. Each ofstream is a temporary that closes at the end of its statement, which puts the
    // file on disk before a handler can look for it.
    World()
    {
        package = dir.path() / "pkg" / "web";
        documents = dir.path() / "Documents";
        fs::create_directories(package / "assets");
        fs::create_directories(documents);
        std::ofstream(package / "index.html") << "<html></html>";
        std::ofstream(package / "assets" / "a.png") << "png";
        std::ofstream(documents / "movie.mp4") << "mp4";
        sender->setTarget(target);
    }
    // Members are built in declaration order and this order matters: the offscreen platform
    // setting must be in the environment before QApplication starts.
    QuietFuzzOutput quiet;
    QApplication app{argc, argv};
    // Declared ahead of the store, the language settings and the log, whose initialisers all take
    // paths inside this folder. Being destroyed later than they are, it also outlasts them.
    testsupport::TempDir dir;
    fs::path package;
    fs::path documents;
    std::shared_ptr<DiscardTarget> target = std::make_shared<DiscardTarget>();
    std::shared_ptr<WebMessageSender> sender = std::make_shared<WebMessageSender>();
    SecureStorageManager store{userstoretest::Options(dir.path().string())};
    // The user tool and the language manager are both built with this object, so it has to stay
    // above them.
    NotificationCenter center;
    PaskUserTool users{store, center};
    LanguageManager language{std::make_shared<UserDefaults>((dir.path() / "lang.ini").string()),
                             [] { return std::vector<std::string>{"zh-Hans"}; }, LanguageManager::loadResourceTable,
                             center};
    std::shared_ptr<WebLogFile> log = std::make_shared<WebLogFile>(dir.path() / "videoLogs");
};

// What one input may change: fresh fakes and handlers, so no input's state reaches the next.
struct Round {
    // The factory receives the addresses of windowLog and registry, which are members declared
    // before it and therefore destroyed after it. The fakes start with devices 1 and 2, of which
    // only 2 is also in the playing list, so a message can name either kind.
    explicit Round(World& w) : world(w)
    {
        factory = std::make_shared<testsupport::FakeDeviceWindowFactory>(&windowLog, &registry);
        windows = std::make_unique<WindowManager>(registry, factory);
        image = std::make_unique<LocalImageServer>(settings, LocalImageServer::Options{});
        comm->devices = {"1", "2"};
        comm->playing = {"2"};
    }
    // Builds the handler for a choice of 0 to 4, with 4 taking the default branch. The handlers
    // hold raw pointers or lambdas that lead into this Round and the World, so a returned handler
    // must not be used after its Round is gone.
    std::shared_ptr<Web2NativeMessageHandler> handler(uint8_t which)
    {
        switch (which) {
        case 0:
            return std::make_shared<CloudphoneMessageHandler>(CloudphoneMessageHandler::Services{
                comm, windows.get(), settings, &world.users, image.get(), world.sender});
        case 1:
            return std::make_shared<SettingMessageHandler>(SettingMessageHandler::Services{
                settings, comm, world.sender, &world.users, &world.language, &world.center});
        case 2:
            return std::make_shared<InstallMessageHandler>(comm, world.sender);
        // The braces give the local Services its own scope; without them the jump to the default
        // label would cross its initialisation and not compile.
        case 3: {
            WindowMessageHandler::Services s;
            s.sender = world.sender;
            s.settings = settings;
            s.communicator = comm;
            s.uploader = uploader;
            s.uploads = uploads;
            s.entryFile = [this]() -> std::optional<std::string> { return (world.package / "index.html").string(); };
            s.openPopup = [](const WebPopupRequest&) {};
            s.checkForUpdate = [] {};
            s.openExternal = [](const std::string&) {};
            // Answers at once, inside the call, with a file that exists. It lies in the documents
            // folder that userFolders reports below, so the two answers agree.
            s.chooseFiles = [this](const std::string&, WindowMessageHandler::ChooserCompletion done) {
                done(std::vector<std::string>{(world.documents / "movie.mp4").string()});
            };
            // Reports no key window, so the handler runs without a parent widget.
            s.keyWindow = [] { return nullptr; };
            s.exitApplication = [](QWidget*) {};
            s.userFolders = [this] { return std::vector<std::string>{world.documents.string()}; };
            return std::make_shared<WindowMessageHandler>(std::move(s));
        }
        default:
            return std::make_shared<WebLogMessageHandler>(world.log, world.sender, uploader);
        }
    }

    World& world;
    std::vector<std::string> windowLog;
    DeviceWindowRegistry registry;
    std::shared_ptr<testsupport::FakeDeviceWindowFactory> factory;
    std::unique_ptr<WindowManager> windows;
    std::shared_ptr<testsupport::RecordingSettings> settings = std::make_shared<testsupport::RecordingSettings>();
    std::unique_ptr<LocalImageServer> image;
    std::shared_ptr<testsupport::RecordingCommunicator> comm = std::make_shared<testsupport::RecordingCommunicator>();
    std::shared_ptr<testsupport::RecordingFileUploader> uploader = std::make_shared<testsupport::RecordingFileUploader>();
    std::shared_ptr<testsupport::RecordingMultiFileUploadManager> uploads =
        std::make_shared<testsupport::RecordingMultiFileUploadManager>();
};

// The handler classes in the order of the first byte's choice, and the types each is routed.
const std::array<Web2NativeMessageTypes::HandlerClass, 5> kHandlers = {
    Web2NativeMessageTypes::HandlerClass::cloudphone, Web2NativeMessageTypes::HandlerClass::setting,
    Web2NativeMessageTypes::HandlerClass::install, Web2NativeMessageTypes::HandlerClass::window,
    Web2NativeMessageTypes::HandlerClass::log};

// Wraps the pick onto the handler's own type list: with 7 types, a pick of 9 gives index 2. The
// list must not be empty, as the remainder would then divide by zero. A pick has five bits (0 to
// 31), so a type at index 32 or beyond would not be reached.
std::string typeFor(uint8_t which, uint8_t pick)
{
    const auto& types = Web2NativeMessageTypes::typesOf(kHandlers[which]);
    return std::string(Web2NativeMessageTypes::rawValue(types[pick % types.size()]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // Built on the first call and kept for the whole process, since Qt allows one application
    // object at a time.
    static World world;
    // Must come before the first byte is read and before size - 1, which would wrap around for an
    // empty input.
    if (size == 0) {
        return 0;
    }
    // Low three bits: the handler (5..7 fold onto the log handler's neighbours); the rest: the type.
    const uint8_t which = static_cast<uint8_t>((bytes[0] & 7) % 5);
    // For example, byte 0x2E has low bits 6, which fold to 1, the setting handler; the shift
    // leaves 5 as the type pick.
    const std::string type = typeFor(which, static_cast<uint8_t>(bytes[0] >> 3));
    const std::string_view body(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    // The last argument turns parse exceptions off, so bad or empty text comes back as a discarded
    // value. Text that does parse can be a number, null or an array as well as an object, and the
    // handlers get it as it is.
    auto data = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (data.is_discarded()) {
        return 0;
    }
    {
        // The handler is declared after the Round and so is destroyed first, while the objects it
        // points to still exist.
        Round round(world);
        auto handler = round.handler(which);
        handler->handle(type, data);
        // Runs the deferred answers while the Round and the handler are still alive, because those
        // tasks may refer to them.
        PumpMainQueue();
    }
    // Clears whatever the destructors above may have posted, so that it does not run during the
    // next input.
    PumpMainQueue();
    return 0;
}
