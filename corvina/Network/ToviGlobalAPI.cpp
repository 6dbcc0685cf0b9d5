/*
 * Describes three backend calls as endpoints: a file check, a file record upload and a version
 * query. A factory fixes the case and stores its arguments, and the path, method, parameters and
 * retry rule are then derived from that case. The user's uid and token are not stored but looked
 * up whenever parameters are asked for.
 */
#include "ToviGlobalAPI.h"

#include <limits>

#include "PaskUserTool.h"

ToviGlobalAPI ToviGlobalAPI::fileCheck(std::string md5)
{
    ToviGlobalAPI api(Case::fileCheck);
    api.md5_ = std::move(md5);
    return api;
}

ToviGlobalAPI ToviGlobalAPI::fileUpload(std::string md5, std::string appName, std::string path, int32_t size,
                                        FileType fileType, std::string fileName)
{
    ToviGlobalAPI api(Case::fileUpload);
    api.md5_ = std::move(md5);
    api.appName_ = std::move(appName);
    api.path_ = std::move(path);
    api.size_ = size;
    api.fileType_ = fileType;
    api.fileName_ = std::move(fileName);
    return api;
}

ToviGlobalAPI ToviGlobalAPI::versionJson() { return ToviGlobalAPI(Case::versionJson); }

// Sizes beyond the 32-bit range stay at its maximum instead of turning negative: 3221225472 bytes
// give 2147483647.
int32_t ToviGlobalAPI::clampedSize(uint64_t bytes)
{
    constexpr auto limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(bytes > limit ? limit : bytes);
}

std::string ToviGlobalAPI::path() const
{
    switch (case_) {
    case Case::fileCheck:
        return "/en/dor/user/file/check";
    case Case::fileUpload:
        return "/en/dor/user/file/upload";
    case Case::versionJson:
        return "/en/sys/version-json?system=4";
    }
    return {};
}

std::string ToviGlobalAPI::method() const { return case_ == Case::versionJson ? "GET" : "POST"; }

// The loader, when set, replaces the shared user store. With no user or no value the parameter is
// still sent, as an empty text.
std::string ToviGlobalAPI::storedField(std::optional<std::string> QorDomesticUser::*field) const
{
    const auto user = loader_ ? loader_() : PaskUserTool::shared().loadUser();
    if (!user || !((*user).*field)) {
        return {};
    }
    return *((*user).*field);
}

// The casts pick the integer alternative of Value, so these values are logged without quotes.
QorAPIEndpoint::Parameters ToviGlobalAPI::parameters() const
{
    switch (case_) {
    case Case::fileCheck:
        return {{"md5", md5_}, {"uid", storedField(&QorDomesticUser::uid)},
                {"token", storedField(&QorDomesticUser::token)}};
    case Case::fileUpload:
        return {{"fileType", static_cast<int64_t>(fileType_)},
                {"fileName", fileName_},
                {"md5", md5_},
                {"appName", appName_},
                {"path", path_},
                {"size", static_cast<int64_t>(size_)},
                {"uid", storedField(&QorDomesticUser::uid)},
                {"token", storedField(&QorDomesticUser::token)}};
    case Case::versionJson:
        return {{"system", int64_t{4}}};
    }
    return {};
}

QorAPIEndpoint::Headers ToviGlobalAPI::headers() const
{
    // Naming the encodings by hand turns off Qt's own decompression; QorHttpSession inflates these
    // two itself.
    return {{"Content-Type", "multipart/form-data"}, {"Accept-Encoding", "gzip,deflate"}, {"X-Client-Type", "MAC"}};
}

// A file record that reached the server before a 5xx would be stored twice by a second send.
bool ToviGlobalAPI::retryable() const { return case_ != Case::fileUpload; }
