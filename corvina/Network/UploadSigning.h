#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileUploader.h"

// The stateless helpers of a signed object-storage PUT: content types, whole-file digests, hex and
// HMAC helpers, the two request time forms and both ways of authorising a request. Byte strings
// travel as std::string. Any thread.
class UploadSigning {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Both digests of one file, made in a single read of it.
    struct FileDigests {
        std::string md5;     // 16 bytes
        std::string sha256;  // 32 bytes
    };
    // The file is read in chunks of this size, so memory stays flat whatever its length.
    static constexpr size_t kChunkSize = 1024 * 1024;

    // By the lower-cased extension of the last path component; "application/octet-stream" else.
    static std::string mimeType(const std::string& path);
    // None, with the system's reason in `error`, when the file cannot be opened or read; the
    // handle is closed on every path.
    static std::optional<FileDigests> streamHash(const std::string& path, std::string* error = nullptr);

    static std::string hexString(const std::string& bytes);
    static std::string md5HexString(const std::string& digest) { return hexString(digest); }
    static std::string sha256HexString(const std::string& digest) { return hexString(digest); }
    static std::string sha256Hex(const std::string& bytes);
    static std::string hmacSHA256(const std::string& key, const std::string& message);

    // The second dot-separated label of the endpoint; "cn-north-4" when it has fewer than two.
    static std::string regionFromEndpoint(const std::string& endPoint);

    // AWS UriEncode of an object key: every byte outside A-Za-z0-9-_.~ becomes %XX (upper-case
    // hex), each "/"-separated segment on its own (with keepSlash false a "/" is encoded too). The
    // result is both the URL path and the canonical URI, so what the store reads off the request
    // line is what was signed.
    static std::string encodeObjectKey(const std::string& key, bool keepSlash = true);

    // "Sun, 06 Nov 1994 08:49:37 GMT" and "19941106T084937Z" of seconds since 1970 (UTC, English
    // names whatever the locale).
    static std::string rfc1123(std::time_t seconds);
    static std::string compactIso8601(std::time_t seconds);

    // Signature Version 4 of a request whose path and query are given already encoded. `headers`
    // are exactly the headers to sign; the result is the "Authorization" value.
    struct SigV4Request {
        std::string method;
        std::string canonicalUri;  // "/..."
        std::string canonicalQuery;
        Headers headers;
        std::string payloadHash;  // hex, or "UNSIGNED-PAYLOAD"
        std::string amzDate;      // compact ISO 8601
        std::string region;
        std::string service;
    };
    static std::string sigV4Authorization(const SigV4Request& request, const std::string& accessKey,
                                          const std::string& secretKey);

    // The header set of a PUT of `objectKey` (encoded) to the credential's bucket, signed with
    // Signature Version 4 for "s3": Host, x-amz-date, x-amz-content-sha256, x-amz-security-token,
    // Content-Type and Content-MD5 when not empty, and Authorization.
    static Headers awsV4Authorization(const std::string& method, const std::string& objectKey,
                                      const std::string& contentType, const std::string& contentMD5,
                                      const std::optional<std::string>& payloadHash,
                                      const FileUploader::OBSConfig& credential, const std::string& amzDate);

    // The store's header signature: Base64 HMAC-SHA1 of method, Content-MD5, content type, date,
    // the canonicalised extension headers (each "name:value\n") and the resource.
    static std::string headerSignature(const std::string& method, const std::string& contentMD5,
                                       const std::string& contentType, const std::string& date,
                                       const std::string& canonicalizedHeaders, const std::string& resource,
                                       const std::string& secretKey);
    // The PUT form of it, for "/" + bucket + "/" + objectKey with no extension headers.
    static std::string obsHeaderSignature(const std::string& contentMD5, const std::string& contentType,
                                          const std::string& date, const std::string& bucket,
                                          const std::string& objectKey, const std::string& secretKey);
};
