#pragma once

#include <functional>
#include <optional>
#include <string>

namespace prototest {

// One message type behind plain functions, so that cases of every type fit in one table.
struct MessageOps {
    std::string type_name;                       // "qor_protobuf.CommonMessage"
    std::function<std::string()> build;          // empty when the case only parses
    // Parses `bytes` into a fresh message, runs the case's checks on it and serialises it again;
    // nothing when the parse fails.
    std::function<std::optional<std::string>(const std::string& bytes)> reparse;
};

template <class T>
MessageOps Ops(std::function<void(T&)> fill = {}, std::function<void(const T&)> check = {})
{
    MessageOps ops;
    ops.type_name = T().GetTypeName();
    if (fill) {
        ops.build = [fill] {
            T message;
            fill(message);
            return message.SerializeAsString();
        };
    }
    ops.reparse = [check](const std::string& bytes) -> std::optional<std::string> {
        T message;
        if (!message.ParseFromString(bytes)) {
            return std::nullopt;
        }
        if (check) {
            check(message);
        }
        return message.SerializeAsString();
    };
    return ops;
}

}  // namespace prototest
