/*
 * Carries one update from the offer to the quit that lets the helper take over. offerUpdate stores
 * the offer, the window's callback resumes it, and startUpdate downloads the package; a serial
 * queue then verifies and unpacks it, writes a task file and spawns the helper. The installed
 * folder is not changed here: the helper exchanges it once this process has ended. mutex_ guards
 * the state, the running flag and the pending offer, and setState passes each change to the window
 * and the handler through MainExecutor, so the install queue can call it too.
 */
#include "UpdateManager.h"

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QUuid>
#include <spawn.h>
#include <unistd.h>

#include "AppConfig.h"
#include "AppInfo.h"
#include "BoundedJson.h"
#include "Crypto.h"
#include "MainExecutor.h"
#include "SerialQueue.h"
#include "UpdateProgressWindowController.h"
#include "VersionText.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string NewUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

platform::SerialQueue& InstallQueue()
{
    // The static queue is shared by all managers in the process, so their installations run one
    // after another.
    static platform::SerialQueue queue("com.orrin.update-install");
    return queue;
}

std::optional<nlohmann::json> ReadJson(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    auto json = BoundedJson::parse(in);
    // Callers look members up by key, so any other JSON value is treated like a file that cannot
    // be opened.
    if (!json.is_object()) {
        return std::nullopt;
    }
    return json;
}

std::string Text(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    // A missing member and one that is not a text both give an empty string, which install treats
    // as "unknown".
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Written beside its final name and renamed, so that the helper never reads half a task.
bool WriteAtomically(const std::string& path, const std::string& content)
{
    const std::string temporary = path + ".part";
    {
        // The inner scope closes the stream before the rename, and the explicit flush brings out
        // write errors while they can still be reported.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!(out << content) || !out.flush()) {
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    return !ec;
}

// The helper outlives this process: it gets a session of its own, so that the end of ours (or of
// the terminal that started us) does not take it along.
std::optional<std::string> SpawnDetached(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // argv only borrows the characters of program and args, which outlive the spawn call. The list
    // must end with a null pointer.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
    if (rc != 0) {
        return std::string("无法启动更新程序：") + std::strerror(rc);
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<UpdateManager> UpdateManager::shared()
{
    static std::shared_ptr<UpdateManager> instance = [] {
        Options options;
        options.caFile = AppConfig::load().caFile;
        return create(options);
    }();
    return instance;
}

std::shared_ptr<UpdateManager> UpdateManager::create(Options options)
{
    // weak_from_this yields a usable pointer only when a shared_ptr owns the object, and the
    // callbacks depend on it.
    return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(options)));
}

UpdateManager::UpdateManager(Options options) : options_(std::move(options))
{
    if (!options_.terminate) {
        options_.terminate = [] { QCoreApplication::quit(); };
    }
    // Zero stands for this process, the one whose end the helper waits for.
    if (options_.waitPid == 0) {
        options_.waitPid = getpid();
    }
}

UpdateManager::~UpdateManager() = default;

UpdateState UpdateManager::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

bool UpdateManager::isRunning() const
{
    std::lock_guard lock(mutex_);
    return isRunning_;
}

UpdateProgressWindowController& UpdateManager::progressWindow()
{
    if (!window_) {
        // The manager owns the window, so strong references in its callbacks would form a cycle
        // and keep both alive.
        std::weak_ptr<UpdateManager> weak = weak_from_this();
        window_ = std::make_unique<UpdateProgressWindowController>(
            [weak] {
                if (auto self = weak.lock()) self->cancelUpdate();
            },
            [weak] {
                if (auto self = weak.lock()) self->resumePendingUpdate();
            });
    }
    return *window_;
}

void UpdateManager::setState(const UpdateState& state)
{
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    std::weak_ptr<UpdateManager> weak = weak_from_this();
    // The state travels as a copy, so a later change cannot alter what this step shows. The
    // handler runs without mutex_ held and may therefore call state() or isRunning().
    platform::MainExecutor::Post([weak, state] {
        if (auto self = weak.lock()) {
            self->progressWindow().refresh(state);
            if (self->stateHandler) {
                self->stateHandler(state);
            }
        }
    });
}

void UpdateManager::offerUpdate(const UpdateInfo& info)
{
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        // While an attempt runs, a new offer is not stored; it is answered with alreadyRunning.
        // setState locks mutex_ itself, so it is called only after this scope has ended.
        running = isRunning_;
        if (!running) {
            pendingUpdate_ = info;
        }
    }
    setState(running ? UpdateState::failed({UpdateError::Kind::alreadyRunning, {}}) : UpdateState::available(info));
}

void UpdateManager::resumePendingUpdate()
{
    std::optional<UpdateInfo> pending;
    {
        std::lock_guard lock(mutex_);
        // The swap takes the offer out under the lock: a second resume finds nothing to start, and
        // a later cancelUpdate goes to the download instead of the offer.
        pending.swap(pendingUpdate_);
    }
    if (pending) {
        startUpdate(*pending);
    }
}

void UpdateManager::startUpdate(const UpdateInfo& info)
{
    if (isRunning()) {
        setState(UpdateState::failed({UpdateError::Kind::alreadyRunning, {}}));
        return;
    }
    // Checked before isRunning_ is set, so this refusal can return without endAttempt.
    if (!platform::HttpsDownloader::isHttpsUrl(info.downloadURL)) {
        setState(UpdateState::failed(UpdateError::invalidPackage("更新地址必须使用 HTTPS")));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // From here on the attempt has to finish through endAttempt, otherwise later offers are
        // refused as alreadyRunning.
        isRunning_ = true;
    }
    const std::string work = makeWorkDirectory();
    // A fresh name for each attempt keeps downloads apart. The helper accepts only a package that
    // lies directly in the work folder.
    const std::string destination = (fs::path(work) / ("update-" + NewUuid() + ".tar.xz")).string();
    setState(UpdateState::downloading(0));
    std::error_code ec;
    fs::create_directories(work, ec);
    auto download = options_.download;
    download.caFile = options_.caFile;
    downloader_ = std::make_unique<platform::HttpsDownloader>(download);
    std::weak_ptr<UpdateManager> weak = weak_from_this();
    downloader_->start(
        info.downloadURL, destination,
        [weak](uint64_t written, int64_t expected) {
            // Without a positive expected size there is no fraction to show, so the last state
            // stays. Otherwise 512 of 2048 bytes give 0.25; the cast keeps the division from being
            // done in integers.
            if (auto self = weak.lock(); self && expected > 0) {
                self->setState(UpdateState::downloading(static_cast<double>(written) / expected));
            }
        },
        [weak, info, destination](platform::HttpsDownloader::Result result) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->downloader_.reset();
            if (result.cancelled) {
                return;  // cancelUpdate has already ended the attempt as cancelled
            }
            if (!result.ok()) {
                self->endAttempt(UpdateState::failed(UpdateError::system(result.error)));
                return;
            }
            // Hashing and unpacking can take long, so they move from the download callback to the
            // install queue.
            InstallQueue().Post([weak, info, destination] {
                if (auto self = weak.lock()) {
                    self->installDownloadedUpdate(info, destination);
                    // The window is a widget: the last reference is let go on the main thread.
                    platform::MainExecutor::Post([self = std::move(self)] {});
                }
            });
        });
}

void UpdateManager::cancelUpdate()
{
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        pending = pendingUpdate_.has_value();
        pendingUpdate_.reset();
    }
    // An offer that was not started has no download to stop, so the window closes and the state
    // returns to idle rather than cancelled.
    if (pending) {
        progressWindow().hide();
        setState(UpdateState::of(UpdateState::Kind::idle));
        return;
    }
    if (downloader_) {
        downloader_->cancel();
    }
    endAttempt(UpdateState::of(UpdateState::Kind::cancelled));
}

void UpdateManager::endAttempt(const UpdateState& state)
{
    {
        std::lock_guard lock(mutex_);
        // The flag is cleared before the state goes out, so a handler that reacts by starting
        // another update is not turned away.
        isRunning_ = false;
    }
    setState(state);
}

std::optional<std::string> UpdateManager::findAppInVolume(const std::string& volume)
{
    std::error_code ec;
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(volume, ec)) {
        // is_directory follows links, hence the second test: a link to a folder is no candidate,
        // and the helper would refuse it as a source anyway.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            folders.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order. Sorting makes the choice repeatable: if "a" and
    // "b" both hold a manifest, "a" is taken.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        // symlink_status does not follow a link in the last place, so a manifest that is itself a
        // link does not count.
        if (fs::is_regular_file(fs::symlink_status(folder / "share/corvina/app-info.json", ec))) {
            return folder.string();
        }
    }
    return std::nullopt;
}

void UpdateManager::installDownloadedUpdate(const UpdateInfo& info, const std::string& destination)
{
    std::string staging;
    const auto error = install(info, destination, staging);
    if (error) {
        // staging stays empty until install has created the folder, so a failed verification
        // leaves nothing to remove here.
        if (!staging.empty()) {
            std::error_code ec;
            fs::remove_all(staging, ec);
        }
        endAttempt(UpdateState::failed(*error));
        return;
    }
    endAttempt(UpdateState::of(UpdateState::Kind::restarting));
    // One main-queue turn after "restarting", so that the window shows it before the quit.
    std::weak_ptr<UpdateManager> weak = weak_from_this();
    platform::MainExecutor::Post([weak] {
        platform::MainExecutor::Post([weak] {
            if (auto self = weak.lock()) {
                self->options_.terminate();
            }
        });
    });
}

// Gives none on success. staging is filled as soon as the folder exists, which lets the caller
// clean up after any later failure. The digest is compared before extraction, so a package that
// does not match is never unpacked.
std::optional<UpdateError> UpdateManager::install(const UpdateInfo& info, const std::string& destination,
                                                  std::string& staging)
{
    setState(UpdateState::of(UpdateState::Kind::verifying));
    // Without an expected digest there is nothing to trust the package by.
    if (!info.sha256 || !isSha256Text(*info.sha256)) {
        return UpdateError{UpdateError::Kind::checksumMismatch, {}};
    }
    const auto digest = platform::crypto::Sha256File(destination);
    if (!digest) {
        return UpdateError::system("无法读取安装包");
    }
    // HexEncode's text is compared with a lower-case copy, so an expected digest written as
    // "AB12..." is folded to "ab12..." first.
    std::string expected = *info.sha256;
    std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::tolower(c); });
    if (platform::crypto::HexEncode(*digest) != expected) {
        return UpdateError{UpdateError::Kind::checksumMismatch, {}};
    }

    setState(UpdateState::of(UpdateState::Kind::mounting));
    const auto& l = options_.locations;
    // Beside the installed folder: the same file system, so that the helper can exchange the two.
    const fs::path stagingPath = fs::path(l.installFolder).parent_path() / (".corvina-staging-" + NewUuid());
    std::error_code ec;
    // create_directory also returns false for a folder that already exists, so an existing one is
    // never reused.
    if (!fs::create_directory(stagingPath, ec)) {
        return UpdateError::system("无法创建更新目录 " + stagingPath.string() + "：" + ec.message());
    }
    staging = stagingPath.string();
    const auto unpacked = platform::archive::Extract(destination, staging, options_.unpackLimits);
    if (!unpacked.ok()) {
        return UpdateError::commandFailed(unpacked.error);
    }
    const auto app = findAppInVolume(staging);
    if (!app) {
        return UpdateError::invalidPackage("tar.xz 根目录中未找到应用文件夹");
    }
    const auto manifest = ReadJson(*app + "/share/corvina/app-info.json");
    if (!manifest) {
        return UpdateError::invalidPackage("无法读取 tar.xz 内应用的 app-info.json");
    }
    // An unreadable manifest of the installed application becomes an empty object, which leaves
    // currentId empty and ends in the mismatch error below.
    const auto current = ReadJson(l.manifestPath()).value_or(nlohmann::json::object());
    // An identifier on both sides, and the same: two unnamed applications are not "the same".
    const std::string newId = Text(*manifest, "identifier");
    const std::string currentId = Text(current, "identifier");
    if (newId.empty() || currentId.empty() || newId != currentId) {
        return UpdateError::invalidPackage("Bundle ID 不匹配：当前 " + (currentId.empty() ? "未知" : currentId) + "，安装包 " +
                                           (newId.empty() ? "未知" : newId));
    }
    const auto newVersion = manifest->find("version");
    // The texts must be identical: an offer of "1.2" does not accept a manifest that says "1.2.0".
    if (newVersion == manifest->end() || !newVersion->is_string() || newVersion->get<std::string>() != info.version) {
        return UpdateError::invalidPackage("tar.xz 版本与服务端版本不一致");
    }
    const std::string currentVersion = Text(current, "version").empty() ? "0" : Text(current, "version");
    // The offer was compared with the version from the appVersion hook; this compares it with the
    // installed manifest, where a missing version counts as "0". An equal version is refused too.
    if (compareVersionTexts(info.version, currentVersion) <= 0) {
        return UpdateError::invalidPackage("目标版本不高于当前版本");
    }
    // The helper makes the same test after the exchange and would have to swap the folders back,
    // so an unusable package is stopped here.
    if (!hasRunnableProgram(*app)) {
        return UpdateError::invalidPackage("tar.xz 内应用缺少可执行文件 bin/corvina");
    }

    // The values follow the field order of UpdateTask. All five are strings, so the compiler would
    // not notice two of them swapped.
    const UpdateTask task{*app, l.installFolder, staging, destination, info.version};
    const std::string taskPath = (fs::path(l.workFolder) / ("task-" + NewUuid() + ".json")).string();
    // The helper requires the task file to lie in this folder. The error code is not examined
    // here, because a folder that could not be made shows up as a failed write.
    fs::create_directories(l.workFolder, ec);
    if (!WriteAtomically(taskPath, task.toJson().dump())) {
        return UpdateError::system("无法写入更新任务文件");
    }
    // This comes last because the helper starts waiting at once and acts when the process ends; no
    // step that can fail may follow it.
    if (auto failure = SpawnDetached(l.executable, {"--qor-update-helper", taskPath, std::to_string(options_.waitPid)})) {
        return UpdateError::system(*failure);
    }
    return std::nullopt;
}
