#pragma once

#include "NativeWebView.h"
#include "WindowMessageHandler.h"

// The application's wiring of the web bridge: the services the window handler uses and the
// handlers the first web view registers (the log, window, device-application and macro handlers
// here; the cloud-phone, setting and install handlers are added by the application when present).
namespace WebBridgeSetup {

WindowMessageHandler::Services windowServices();
NativeWebView::HandlerArray defaultHandlers();

}  // namespace WebBridgeSetup
