#pragma once

#include <string>
#include <string_view>
#include <vector>

// A storage service's error body made fit for an error message and the logs: the contents of the
// elements that echo a request's signature or credentials ("SignatureProvided", "StringToSign",
// "CanonicalRequest", their "...Bytes" forms, "AWSAccessKeyId", "SecurityToken", "Token") and
// the values of signing parameters written as `name=value` or `name: value`
// ("X-Amz-Signature", "X-Amz-Security-Token", "X-Amz-Credential", "Signature", "Authorization",
// "x-obs-security-token" ...) become "***", and so does every occurrence of one of `secrets`.
// Element and parameter names match in any case.
class ErrorBodyScrubber {
public:
    static std::string scrub(std::string_view body, const std::vector<std::string>& secrets = {});
};
