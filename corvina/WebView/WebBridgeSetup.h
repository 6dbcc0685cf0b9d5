#pragma once

#include <memory>

#include "NativeWebView.h"
#include "WebLogFile.h"
#include "WindowMessageHandler.h"

// The application's wiring of the web bridge: the services the window handler uses and the
// handlers the first web view registers (the log, window, device-application and macro handlers
// here; the cloud-phone, setting and install handlers are added by the application when present).
// The application hands in its communicator (through NativeWebView::setHandlerFactory) so that
// "request-can-open-prev" sees the devices playing; without one every device counts as idle.
namespace WebBridgeSetup {

// Installs the process-wide services that the device session, the uploads and the input sync send
// through: the page's message sender ("batch-control-status") and the web log ("[upload-trace]"
// lines). Called once at start-up, before anything can send.
void installServices();
// The one web log of the process, shared by the installed service and the log handler.
std::shared_ptr<WebLogFile> webLog();

WindowMessageHandler::Services windowServices(std::shared_ptr<ICloudPhoneCommunicator> communicator = nullptr);
NativeWebView::HandlerArray defaultHandlers(std::shared_ptr<ICloudPhoneCommunicator> communicator = nullptr);

}  // namespace WebBridgeSetup
