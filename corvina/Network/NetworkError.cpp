/*
 * Each factory fills in only the fields its kind uses, and errorDescription later turns the value
 * into the text shown to the user. The kind alone decides which fields are read there, so a
 * factory and its case in that switch must agree on them.
 */
#include "NetworkError.h"

#include <QString>

NetworkError NetworkError::network(std::string description)
{
    NetworkError e;
    e.kind = Kind::networkError;
    e.underlying = std::move(description);
    return e;
}

NetworkError NetworkError::server(int64_t code, std::optional<std::string> message)
{
    NetworkError e;
    e.kind = Kind::serverError;
    e.code = code;
    e.message = std::move(message);
    return e;
}

NetworkError NetworkError::api(int64_t code, std::optional<std::string> message)
{
    // Shares the field filling with server(); the kind must be overwritten afterwards, or the text
    // would name a server error.
    NetworkError e = server(code, std::move(message));
    e.kind = Kind::apiError;
    return e;
}

NetworkError NetworkError::decoding(std::string description, std::optional<std::string> body)
{
    NetworkError e;
    e.kind = Kind::decodingError;
    e.underlying = std::move(description);
    e.body = std::move(body);
    return e;
}

NetworkError NetworkError::of(Kind kind)
{
    NetworkError e;
    e.kind = kind;
    return e;
}

namespace {
// Decoding turns malformed bytes into replacement characters, so encoding again gives different
// bytes and the comparison fails.
bool IsUtf8(const std::string& bytes)
{
    const QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return QString::fromUtf8(data).toUtf8() == data;
}
}  // namespace

std::string NetworkError::errorDescription() const
{
    switch (kind) {
    case Kind::networkError:
        return "网络错误: " + underlying;
    case Kind::serverError:
        return "服务器错误 (" + std::to_string(code) + "): " + message.value_or("未知服务器错误");
    case Kind::apiError:
        // Only an absent message gets the fallback: code 401 without one reads "请求错误 (401): 未知错误",
        // while an empty message leaves nothing after the colon.
        return "请求错误 (" + std::to_string(code) + "): " + message.value_or("未知错误");
    case Kind::decodingError: {
        std::string text = "数据解析错误: " + underlying;
        if (body && IsUtf8(*body)) {
            text += "\n原始数据: " + *body;
        }
        return text;
    }
    case Kind::invalidResponse:
        return "无效的响应";
    case Kind::noData:
        return "没有数据";
    case Kind::unknown:
        return "未知错误";
    }
    return "未知错误";
}
