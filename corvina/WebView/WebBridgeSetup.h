#pragma once

#include "NativeWebView.h"
#include "WindowMessageHandler.h"

// The application's wiring of the web bridge: the services the window handler uses and the
// handlers the first web view registers (the log, window, device-application and macro handlers
// here; the cloud-phone, setting and install handlers are added by the application when present).
// The application hands in its communicator (through NativeWebView::setHandlerFactory) so that
// "request-can-open-prev" sees the devices playing; without one every device counts as idle.
namespace WebBridgeSetup {

WindowMessageHandler::Services windowServices(std::shared_ptr<ICloudPhoneCommunicator> communicator = nullptr);
NativeWebView::HandlerArray defaultHandlers(std::shared_ptr<ICloudPhoneCommunicator> communicator = nullptr);

}  // namespace WebBridgeSetup
