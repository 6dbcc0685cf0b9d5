#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ICloudPhoneCommunicator.h"
#include "IFileUploader.h"
#include "IMultiFileUploadManager.h"
#include "ISettings.h"
#include "Web2NativeMessageHandler.h"
#include "WebMessageSender.h"

class QWidget;

// A pop-up page of the web package the page asked for.
struct WebPopupRequest {
    std::string url;  // the package URL of the entry file with the page's query and fragment
    std::optional<std::string> title;
    double width = 800;
    double height = 600;
};

// The page's window commands, small questions, the update check, links, pop-ups, relays between
// windows and the upload flow. Main thread; deferred work holds the handler weakly.
class WindowMessageHandler : public Web2NativeMessageHandler,
                             public std::enable_shared_from_this<WindowMessageHandler> {
public:
    // The chosen files, or none when the user cancelled.
    using ChooserCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

    struct Services {
        std::shared_ptr<WebMessageSender> sender;
        std::shared_ptr<ISettings> settings;
        std::shared_ptr<ICloudPhoneCommunicator> communicator;
        std::shared_ptr<IFileUploader> uploader;
        std::shared_ptr<IMultiFileUploadManager> uploads;
        // The entry file of the active web package when it is ready.
        std::function<std::optional<std::string>()> entryFile;
        std::function<void(const WebPopupRequest&)> openPopup;
        // The manual client update check (it shows its own alerts).
        std::function<void()> checkForUpdate;
        // Opens an http(s) URL in the user's browser.
        std::function<void(const std::string&)> openExternal;
        // Shows the file chooser without blocking; the completion runs once.
        std::function<void(const std::string& startFolder, ChooserCompletion)> chooseFiles;
        std::function<QWidget*()> keyWindow;
        // Closes the key window and ends the application.
        std::function<void(QWidget*)> exitApplication;
        // Folders besides the package whose files the page may ask about.
        std::function<std::vector<std::string>()> userFolders;

        // The application's own: Qt's windows, a non-modal QFileDialog, QDesktopServices.
        static Services defaults();
    };

    explicit WindowMessageHandler(Services services);

    void handle(const std::string& type, const nlohmann::json& data) override;

    // 1 for "apk", 2 for the picture extensions, 3 for any other or none (letter case ignored).
    static int fileTypeCode(const std::string& path);
    // 32 lower-case hexadecimal digits.
    static std::string newUploadId();
    // Whether `url` (a file URL, a package URL or a path) names an existing file inside the
    // package folder or one of the user folders.
    bool fileExists(const std::string& url) const;

private:
    void closeWindow(const nlohmann::json& data);
    void canOpenPreview(const nlohmann::json& data);
    void hasOpenPreview(const nlohmann::json& data);
    void openBrowser(const nlohmann::json& data);
    void openNewWindow(const nlohmann::json& data);
    void openUpload();
    void chooserFinished(std::optional<std::vector<std::string>> paths);
    void startUpload();
    void reportTasks(const std::vector<UploadTask>& tasks);
    void reportCompletion();
    void send(const std::string& type, nlohmann::json data);

    Services services_;
};
