/*
 * Builds QorError values in kDomain; the one-argument errorCode passes nullopt on, so a code alone
 * leaves msg unset.
 */
#include "QorError.h"

#include "QorText.h"

QorError QorError::paramsError()
{
    return QorError{kDomain, 2, "请求参数错误"};
}

QorError QorError::errorResCode(int64_t code, const char* msg)
{
    return QorError{kDomain, code, QorText::FromC(msg).value_or(std::string())};
}

QorError QorError::errorCode(int64_t code)
{
    return errorCode(code, std::nullopt);
}

QorError QorError::errorCode(int64_t code, const std::optional<nlohmann::json>& userInfo)
{
    QorError error{kDomain, code, std::nullopt};
    if (userInfo && userInfo->is_object()) {
        auto it = userInfo->find("msg");
        // The type check keeps get from throwing: {"msg": 5} leaves error.msg unset and the code
        // still stands.
        if (it != userInfo->end() && it->is_string()) {
            error.msg = it->get<std::string>();
        }
    }
    return error;
}
