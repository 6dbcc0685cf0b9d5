// The signing helpers against published vectors (recomputed with the documented inputs), and the
// tables and digests of the uploader.
#include <gtest/gtest.h>

#include <filesystem>

#include "Crypto.h"
#include "FileUploader.h"
#include "UploadSigning.h"
#include "test_files.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(UploadSigning, SigV4SuiteGetVanilla)
{
    const UploadSigning::SigV4Request request{
        "GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptySha256, "20150830T123600Z", "us-east-1", "service"};
    EXPECT_EQ(UploadSigning::sigV4Authorization(request, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(UploadSigning, S3PutObjectExample)
{
    // The key "test$file.text" as the uploader encodes it is the example's canonical URI.
    const std::string key = UploadSigning::encodeObjectKey("test$file.text");
    ASSERT_EQ(key, "test%24file.text");
    const std::string payload = UploadSigning::sha256Hex("Welcome to Amazon S3.");
    ASSERT_EQ(payload, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    const UploadSigning::SigV4Request request{"PUT",
                                              "/" + key,
                                              "",
                                              {{"Host", "examplebucket.s3.amazonaws.com"},
                                               {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                               {"x-amz-date", "20130524T000000Z"},
                                               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                                               {"x-amz-content-sha256", payload}},
                                              payload,
                                              "20130524T000000Z",
                                              "us-east-1",
                                              "s3"};
    EXPECT_EQ(UploadSigning::sigV4Authorization(request, "AKIAIOSFODNN7EXAMPLE",
                                                "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
              "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(UploadSigning, HeaderSignatureExamples)
{
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    EXPECT_EQ(UploadSigning::obsHeaderSignature("", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000", "johnsmith",
                                                "photos/puppy.jpg", secret),
              "MyyxeRY7whkBe+bq8fHCL/2kKUg=");
    EXPECT_EQ(UploadSigning::headerSignature("GET", "", "", "Tue, 27 Mar 2007 19:36:42 +0000", "",
                                             "/johnsmith/photos/puppy.jpg", secret),
              "bWq2s1WEIj+Ydj0vQ697zp+IXMU=");
}

TEST(UploadSigning, DateFormsInEnglishWhateverTheLocale)
{
    // A locale with other month names must not leak into the signed text.
    std::setlocale(LC_TIME, "de_DE.UTF-8");
    EXPECT_EQ(UploadSigning::rfc1123(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(UploadSigning::compactIso8601(784111777), "19941106T084937Z");
    EXPECT_EQ(UploadSigning::rfc1123(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    std::setlocale(LC_TIME, "C");
}

TEST(UploadSigning, PutHeaderSet)
{
    FileUploader::OBSConfig credential;
    credential.ak = "AK";
    credential.sk = "SK";
    credential.bucket = "files";
    credential.endPoint = "obs.eu-west-9.example.test";
    credential.token = "tok";
    const auto headers = UploadSigning::awsV4Authorization("PUT", "file/a%20b.png", "image/png", "bWQ1", kEmptySha256,
                                                           credential, "20240102T030405Z");
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token",
                                               "Content-Type", "Content-MD5", "Authorization"}));
    EXPECT_EQ(headers[0].second, "files.obs.eu-west-9.example.test");
    const std::string& authorization = headers.back().second;
    EXPECT_NE(authorization.find("Credential=AK/20240102/eu-west-9/s3/aws4_request, SignedHeaders=content-md5;"
                                 "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "),
              std::string::npos)
        << authorization;

    // Blanks around a value are not signed, but the value is sent as given; no content type and
    // no payload hash leave their header out and sign "UNSIGNED-PAYLOAD".
    const auto padded = UploadSigning::awsV4Authorization("PUT", "file/a%20b.png", " image/png\t", "bWQ1",
                                                          kEmptySha256, credential, "20240102T030405Z");
    EXPECT_EQ(padded[4].second, " image/png\t");
    EXPECT_EQ(padded.back().second, authorization);
    const auto bare = UploadSigning::awsV4Authorization("PUT", "k", "", "", std::nullopt, credential, "20240102T030405Z");
    EXPECT_EQ(bare.size(), 5u);
    EXPECT_EQ(bare[2].second, "UNSIGNED-PAYLOAD");
    EXPECT_NE(bare.back().second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos);
}

TEST(UploadSigning, Tables)
{
    const std::vector<std::pair<std::string, std::string>> types = {
        {"/a/photo.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"},     {"x.png", "image/png"},
        {"x.gif", "image/gif"},         {"x.pdf", "application/pdf"}, {"x.txt", "text/plain"},
        {"x.html", "text/html"},        {"x.json", "application/json"}, {"x.xml", "application/xml"},
        {"x.zip", "application/zip"},   {"game.Apk", "application/vnd.android.package-archive"},
        {"x.mp4", "video/mp4"},         {"x.mp3", "audio/mpeg"},      {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"}, {"dir.png/name", "application/octet-stream"},
    };
    for (const auto& [path, type] : types) {
        EXPECT_EQ(UploadSigning::mimeType(path), type) << path;
    }
    const std::vector<std::pair<std::string, std::string>> regions = {
        {"obs.cn-east-3.myhuaweicloud.example", "cn-east-3"}, {"a.b", "b"}, {"localhost", "cn-north-4"},
        {"", "cn-north-4"}, {"obs.r1.test:8443", "r1"}, {"a.b:1", "b:1"}};
    for (const auto& [endPoint, region] : regions) {
        EXPECT_EQ(UploadSigning::regionFromEndpoint(endPoint), region) << endPoint;
    }
    const std::vector<std::pair<double, std::string>> sizes = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {2048, "2.00 KB"}, {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"}, {1073741824.0 * 1.5, "1.50 GB"}};
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(FileUploader::formatByteCount(bytes), text) << bytes;
    }
    const std::vector<std::pair<double, std::string>> durations = {
        {0, "0秒"}, {59.4, "59秒"}, {59.6, "60秒"}, {60, "1分0秒"}, {90, "1分30秒"}, {3599.9, "59分59秒"},
        {3600, "1小时0分"}, {3725, "1小时2分"}};
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(FileUploader::formatDuration(seconds), text) << seconds;
    }
    // Only A-Za-z0-9-_.~ stay bare; "/" separates segments unless it is part of a name.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"a b.png", "a%20b.png"},
        {"$&+'()=:@!*,;", "%24%26%2B%27%28%29%3D%3A%40%21%2A%2C%3B"},
        {"Az09-_.~", "Az09-_.~"},
        {"照片.jpg", "%E7%85%A7%E7%89%87.jpg"},
        {"100%.txt", "100%25.txt"},
        {"dir/x y", "dir/x%20y"},
    };
    for (const auto& [key, encoded] : keys) {
        EXPECT_EQ(UploadSigning::encodeObjectKey(key), encoded) << key;
    }
    EXPECT_EQ(UploadSigning::encodeObjectKey("a/b", false), "a%2Fb");
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(UploadSigning, StreamHash)
{
    TempDir dir;
    WriteFile(dir.path() / "empty", "");
    WriteFile(dir.path() / "mib", std::string(UploadSigning::kChunkSize, '\0'));
    std::string odd(UploadSigning::kChunkSize + 1, 'x');
    WriteFile(dir.path() / "odd", odd);

    auto empty = UploadSigning::streamHash((dir.path() / "empty").string());
    ASSERT_TRUE(empty);
    EXPECT_EQ(UploadSigning::md5HexString(empty->md5), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(UploadSigning::sha256HexString(empty->sha256), kEmptySha256);
    auto mib = UploadSigning::streamHash((dir.path() / "mib").string());
    ASSERT_TRUE(mib);
    EXPECT_EQ(UploadSigning::md5HexString(mib->md5), "b6d81b360a5672d80c27430f39153e2c");
    EXPECT_EQ(UploadSigning::sha256HexString(mib->sha256),
              "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58");
    auto across = UploadSigning::streamHash((dir.path() / "odd").string());
    ASSERT_TRUE(across);
    EXPECT_EQ(across->md5, platform::crypto::Md5(odd));
    EXPECT_EQ(across->sha256, platform::crypto::Sha256(odd));

    // A directory opens but fails to read: the error comes back and the handle is closed.
    const size_t before = OpenDescriptors();
    std::string error;
    EXPECT_FALSE(UploadSigning::streamHash(dir.path().string(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(OpenDescriptors(), before);
    error.clear();
    EXPECT_FALSE(UploadSigning::streamHash((dir.path() / "missing").string(), &error));
    EXPECT_FALSE(error.empty());
}

TEST(UploadSigning, MetricsRefreshEveryHalfSecond)
{
    using namespace std::chrono_literals;
    FileUploader::UploadMetricsTracker tracker;
    const auto t0 = FileUploader::UploadMetricsTracker::Clock::time_point{} + 100s;
    const std::pair<std::string, std::string> calculating{"计算中...", "计算中..."};
    EXPECT_EQ(tracker.update(1000, 100000, t0), calculating);
    EXPECT_EQ(tracker.update(5000, 100000, t0 + 499ms), calculating);
    // 1024 bytes in half a second, 97976 left: 2.00 KB/s and 47.8 seconds.
    EXPECT_EQ(tracker.update(2024, 100000, t0 + 500ms), std::make_pair(std::string("2.00 KB/s"), std::string("48秒")));
    EXPECT_EQ(tracker.update(2024, 100000, t0 + 999ms), calculating);
    EXPECT_EQ(tracker.update(2024, 100000, t0 + 1000ms), std::make_pair(std::string("0 B/s"), std::string("计算中...")));
}

}  // namespace
