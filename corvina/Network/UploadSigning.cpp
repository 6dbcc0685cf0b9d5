/*
 * Builds the pieces of an authorised object-storage request: content type, file digests, dates,
 * encoded key and signature. Digests and HMACs travel as raw bytes, and hex or Base64 is applied
 * only where text is needed. There are two separate ways to sign: awsV4Authorization collects the
 * headers and has sigV4Authorization sign them, while obsHeaderSignature fills in the PUT form of
 * headerSignature. No state is kept between calls, so a date or header value given to a signer
 * must also be the one that is sent.
 */
#include "UploadSigning.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "Crypto.h"

namespace {

using EvpContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Changes only ASCII letters, so the process locale has no say and bytes above 127 pass through
// unchanged.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Cuts spaces and tabs from both ends: for "\t a b " the first kept index is 2 and the last is 4,
// so substr(2, 3) gives "a b".
std::string TrimBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    // Text of nothing but blanks, or no text, has no first index; substr would throw on npos.
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Ends the digest and returns it raw, 16 bytes for MD5 and 32 for SHA-256. The size is passed on
// because the bytes may include zeros. A context can be finished only once.
std::string FinishDigest(EVP_MD_CTX* context)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, out, &size);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// Dates are formatted by hand: strftime's %a and %b follow the process locale, and the store
// compares the text it is given.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The order of both tables matters: rfc1123 indexes them with tm_wday, where 0 is Sunday, and
// tm_mon, where 0 is January.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// gmtime_r fills the caller's own struct, whereas gmtime shares one static buffer between threads.
std::tm Utc(std::time_t seconds)
{
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

}  // namespace

std::string UploadSigning::mimeType(const std::string& path)
{
    // Keys are lower case without the dot, because the lookup lower-cases the extension first.
    static const std::map<std::string, std::string> kTypes = {
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"png", "image/png"},         {"gif", "image/gif"},
        {"pdf", "application/pdf"},   {"txt", "text/plain"},
        {"html", "text/html"},        {"json", "application/json"},
        {"xml", "application/xml"},   {"zip", "application/zip"},
        {"apk", "application/vnd.android.package-archive"},
        {"mp4", "video/mp4"},         {"mp3", "audio/mpeg"},
    };
    // The directory part goes first, so a dot in a folder name is not taken for an extension:
    // "/a.zip/readme" leaves "readme", which has none.
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the text after the last dot counts: "photo.JPG" looks up "jpg", while "a.tar.gz" looks
    // up "gz", which is not in the table and gets the fallback type.
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos) {
        return "application/octet-stream";
    }
    const auto found = kTypes.find(Lower(name.substr(dot + 1)));
    return found == kTypes.end() ? "application/octet-stream" : found->second;
}

std::optional<UploadSigning::FileDigests> UploadSigning::streamHash(const std::string& path, std::string* error)
{
    // Takes the error code as an argument because errno may have changed by the time it runs; a
    // null `error` just drops the text.
    const auto fail = [error](int code) {
        if (error) {
            *error = std::strerror(code);
        }
        return std::nullopt;
    };
    // O_CLOEXEC keeps the descriptor from being inherited by a program started with exec while the
    // file is being read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno);
    }
    EvpContext md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EvpContext sha256(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr);
    std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), kChunkSize);
        if (got < 0) {
            // A signal arrived before any data was read; nothing is lost, so the read is repeated.
            if (errno == EINTR) {
                continue;
            }
            // Saved before close, which may overwrite errno.
            const int code = errno;
            ::close(fd);
            return fail(code);
        }
        // Zero means end of file. An empty file gets here on the first read and yields the digests
        // of empty input.
        if (got == 0) {
            break;
        }
        // A read may return less than a full chunk, so only `got` bytes are hashed; the rest of
        // the buffer may still hold the previous chunk.
        EVP_DigestUpdate(md5.get(), chunk.get(), static_cast<size_t>(got));
        EVP_DigestUpdate(sha256.get(), chunk.get(), static_cast<size_t>(got));
    }
    ::close(fd);
    return FileDigests{FinishDigest(md5.get()), FinishDigest(sha256.get())};
}

std::string UploadSigning::hexString(const std::string& bytes)
{
    return platform::crypto::HexEncode(bytes);
}

std::string UploadSigning::sha256Hex(const std::string& bytes)
{
    return hexString(platform::crypto::Sha256(bytes));
}

std::string UploadSigning::hmacSHA256(const std::string& key, const std::string& message)
{
    return platform::crypto::HmacSha256(key, message);
}

std::string UploadSigning::regionFromEndpoint(const std::string& endPoint)
{
    const auto first = endPoint.find('.');
    if (first == std::string::npos) {
        return "cn-north-4";
    }
    // "a.bc.d" has dots at 1 and 4, so two characters from index 2 give "bc". With a single dot,
    // as in "a.bc", the rest of the text is taken.
    const auto second = endPoint.find('.', first + 1);
    return endPoint.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::string UploadSigning::encodeObjectKey(const std::string& key, bool keepSlash)
{
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Worst case, where each byte becomes three characters.
    out.reserve(key.size() * 3);
    // The byte must be unsigned: a negative char shifted right would index before kHex. Byte 0xE4
    // becomes "%E4" and a space "%20". "%" itself becomes "%25", so a key must be encoded exactly
    // once.
    for (const unsigned char c : key) {
        const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
        if (bare) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// tm_year counts from 1900. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string UploadSigning::rfc1123(std::time_t seconds)
{
    const std::tm tm = Utc(seconds);
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday)],
                  tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

std::string UploadSigning::compactIso8601(std::time_t seconds)
{
    // tm_mon starts at 0, hence the + 1 below. Second 0 gives "19700101T000000Z", whose first
    // eight characters are the date stamp sigV4Authorization cuts out.
    const std::tm tm = Utc(seconds);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string UploadSigning::sigV4Authorization(const SigV4Request& request, const std::string& accessKey,
                                              const std::string& secretKey)
{
    std::vector<std::pair<std::string, std::string>> canonical;
    canonical.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) {
        canonical.emplace_back(Lower(name), TrimBlanks(value));
    }
    // Sorted after lower-casing, because the store rebuilds the same text and the order must not
    // depend on how the caller listed or spelled the headers.
    std::sort(canonical.begin(), canonical.end());
    std::string headerLines;
    std::string signedHeaders;
    // One loop builds both texts so that their order agrees: Host "b" and x-amz-date "d" give the
    // lines "host:b" and "x-amz-date:d" and the list "host;x-amz-date".
    for (const auto& [name, value] : canonical) {
        headerLines += name + ":" + value + "\n";
        signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }
    // headerLines already ends in a newline, so the one added after it makes the required blank
    // line. An empty query still keeps its own line.
    const std::string canonicalRequest = request.method + "\n" + request.canonicalUri + "\n" +
                                         request.canonicalQuery + "\n" + headerLines + "\n" + signedHeaders + "\n" +
                                         request.payloadHash;
    const std::string dateStamp = request.amzDate.substr(0, 8);
    const std::string scope = dateStamp + "/" + request.region + "/" + request.service + "/aws4_request";
    const std::string stringToSign =
        "AWS4-HMAC-SHA256\n" + request.amzDate + "\n" + scope + "\n" + sha256Hex(canonicalRequest);
    // Each raw HMAC result is the key of the next step, which ties the signing key to one day,
    // region and service. These must be the values in `scope`, in the same order.
    std::string key = hmacSHA256("AWS4" + secretKey, dateStamp);
    key = hmacSHA256(key, request.region);
    key = hmacSHA256(key, request.service);
    key = hmacSHA256(key, "aws4_request");
    const std::string signature = hexString(hmacSHA256(key, stringToSign));
    return "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope + ", SignedHeaders=" + signedHeaders +
           ", Signature=" + signature;
}

UploadSigning::Headers UploadSigning::awsV4Authorization(const std::string& method, const std::string& objectKey,
                                                         const std::string& contentType,
                                                         const std::string& contentMD5,
                                                         const std::optional<std::string>& payloadHash,
                                                         const FileUploader::OBSConfig& credential,
                                                         const std::string& amzDate)
{
    // The same text goes into the x-amz-content-sha256 header and the canonical request; the two
    // must not differ.
    const std::string payload = payloadHash.value_or("UNSIGNED-PAYLOAD");
    // The bucket is part of the host name, so the signed path below holds only the object key,
    // given without a leading slash.
    Headers headers = {
        {"Host", credential.bucket + "." + credential.endPoint},
        {"x-amz-date", amzDate},
        {"x-amz-content-sha256", payload},
        {"x-amz-security-token", credential.token},
    };
    // An empty value is left out of the signed and the returned set alike, so both name the same
    // headers.
    if (!contentType.empty()) {
        headers.emplace_back("Content-Type", contentType);
    }
    if (!contentMD5.empty()) {
        headers.emplace_back("Content-MD5", contentMD5);
    }
    // The request copies the headers before Authorization is appended, since a signature cannot
    // cover itself.
    const SigV4Request request{method, "/" + objectKey, "", headers, payload, amzDate,
                               regionFromEndpoint(credential.endPoint), "s3"};
    headers.emplace_back("Authorization", sigV4Authorization(request, credential.ak, credential.sk));
    return headers;
}

std::string UploadSigning::headerSignature(const std::string& method, const std::string& contentMD5,
                                           const std::string& contentType, const std::string& date,
                                           const std::string& canonicalizedHeaders, const std::string& resource,
                                           const std::string& secretKey)
{
    // Empty fields keep their newline, so positions stay fixed. The extension headers bring their
    // own line ends, and the resource follows them directly.
    const std::string stringToSign =
        method + "\n" + contentMD5 + "\n" + contentType + "\n" + date + "\n" + canonicalizedHeaders + resource;
    return platform::crypto::Base64Encode(platform::crypto::HmacSha1(secretKey, stringToSign));
}

std::string UploadSigning::obsHeaderSignature(const std::string& contentMD5, const std::string& contentType,
                                              const std::string& date, const std::string& bucket,
                                              const std::string& objectKey, const std::string& secretKey)
{
    // The resource names the bucket here, unlike the path signed in awsV4Authorization.
    return headerSignature("PUT", contentMD5, contentType, date, "", "/" + bucket + "/" + objectKey, secretKey);
}
