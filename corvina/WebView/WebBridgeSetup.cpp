/*
 * Builds the objects that connect the web page to the native side. defaultHandlers draws on webLog
 * and windowServices, so its log handler gets the same log that installServices installs for the
 * process. Process-wide singletons are passed on as non-owning pointers, while the objects made
 * here are shared by whoever holds them.
 */
#include "WebBridgeSetup.h"

#include <memory>

#include "ClientUpdateCheck.h"
#include "DeviceApplicationHandler.h"
#include "FileUploader.h"
#include "InstalledService.h"
#include "MacroRecordHandler.h"
#include "MultiFileUploadManager.h"
#include "QorNetworkManager.h"
#include "SettingsManagerSettings.h"
#include "ToviGlobalAPI.h"
#include "WebContentManager.h"
#include "WebLogMessageHandler.h"
#include "WebViewPopupManager.h"

namespace {

// The process's own queue and uploader, held without owning them.
template <typename Interface, typename T>
std::shared_ptr<Interface> unowned(T& object)
{
    // The aliasing constructor with an empty owner gives a non-null pointer with no control block:
    // it never deletes the object, its use_count is 0, and a weak_ptr made from it is already
    // expired. The object must outlive each holder.
    return std::shared_ptr<Interface>(std::shared_ptr<Interface>{}, &object);
}

}  // namespace

namespace WebBridgeSetup {

std::shared_ptr<WebLogFile> webLog()
{
    // Created by the first call, whichever caller comes first; later calls return the same
    // instance.
    static const auto log = std::make_shared<WebLogFile>();
    return log;
}

void installServices()
{
    InstalledService<Native2WebMessageSender>::install(WebMessageSender::shared());
    InstalledService<LogMessageHandler>::install(webLog());
}

WindowMessageHandler::Services windowServices(std::shared_ptr<ICloudPhoneCommunicator> communicator)
{
    // Starts from the defaults, so a service not assigned below keeps its default.
    auto s = WindowMessageHandler::Services::defaults();
    s.communicator = std::move(communicator);
    s.settings = std::make_shared<SettingsManagerSettings>();
    s.uploader = unowned<IFileUploader>(FileUploader::shared());
    s.uploads = unowned<IMultiFileUploadManager>(MultiFileUploadManager::shared());
    // Asked again at each call, so a package that becomes ready later is still found.
    s.entryFile = [] { return WebContentManager::shared()->indexURLIfReady(); };
    s.openPopup = [](const WebPopupRequest& request) { WebViewPopupManager::shared().showRequest(request); };
    s.checkForUpdate = [] {
        QorNetworkManager::shared().request<VersionResponse>(
            ToviGlobalAPI::versionJson(), [](QorNetworkManager::Result<VersionResponse> result) {
                ClientUpdateCheck().handleManualUpdateCheckResult(result);
            });
    };
    return s;
}

NativeWebView::HandlerArray defaultHandlers(std::shared_ptr<ICloudPhoneCommunicator> communicator)
{
    using HC = Web2NativeMessageTypes::HandlerClass;
    // Value-initialised, so slots not assigned below stay empty.
    NativeWebView::HandlerArray handlers{};
    auto sender = WebMessageSender::shared();
    handlers[static_cast<size_t>(HC::log)] = std::make_shared<WebLogMessageHandler>(
        webLog(), sender, unowned<IFileUploader>(FileUploader::shared()));
    handlers[static_cast<size_t>(HC::window)] = std::make_shared<WindowMessageHandler>(windowServices(std::move(communicator)));
    handlers[static_cast<size_t>(HC::deviceApplication)] = std::make_shared<DeviceApplicationHandler>();
    handlers[static_cast<size_t>(HC::macroRecord)] = std::make_shared<MacroRecordHandler>();
    return handlers;
}

}  // namespace WebBridgeSetup
