#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FileType.h"
#include "QorAPIEndpoint.h"
#include "QorDomesticUser.h"

// The backend's plain endpoints: file check, file record and the version record.
class ToviGlobalAPI : public QorAPIEndpoint {
public:
    enum class Case { fileCheck, fileUpload, versionJson };
    using UserLoader = std::function<std::optional<QorDomesticUser>()>;

    static ToviGlobalAPI fileCheck(std::string md5);
    static ToviGlobalAPI fileUpload(std::string md5, std::string appName, std::string path, int32_t size,
                                    FileType fileType, std::string fileName);
    static ToviGlobalAPI versionJson();
    // A file size in bytes, clamped to what the "size" parameter carries.
    static int32_t clampedSize(uint64_t bytes);

    Case kind() const { return case_; }
    // Where "uid" and "token" come from: the stored user by default (loaded for each of them).
    void setUserLoader(UserLoader loader) { loader_ = std::move(loader); }

    std::string path() const override;
    std::string method() const override;
    Parameters parameters() const override;
    Headers headers() const override;
    bool retryable() const override;
    std::vector<std::string> secretParameters() const override { return {"token"}; }

private:
    explicit ToviGlobalAPI(Case c) : case_(c) {}
    std::string storedField(std::optional<std::string> QorDomesticUser::*field) const;

    Case case_;
    std::string md5_;
    std::string appName_;
    std::string path_;
    int32_t size_ = 0;
    FileType fileType_ = FileType::all;
    std::string fileName_;
    UserLoader loader_;
};
