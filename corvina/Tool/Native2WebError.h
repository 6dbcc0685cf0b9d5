#pragma once

#include <string>

// Why a message did not reach the page: domain "Native2Web" with code -1 (no page) or -2 (the
// message has no JSON form), or the script engine's own error passed on unchanged.
struct Native2WebError {
    std::string domain;
    int code = 0;
    std::string description;

    static Native2WebError noWebView() { return {"Native2Web", -1, "WebView 未设置"}; }
    static Native2WebError conversionFailed() { return {"Native2Web", -2, "消息转换失败"}; }
};
