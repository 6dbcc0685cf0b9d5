#pragma once

// Recording fakes of the page and the uploader for the web bridge's tests. Each writes one line
// per call and answers on the main queue.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "IFileUploader.h"
#include "IScriptTarget.h"
#include "MainExecutor.h"
#include "Web2NativeMessageHandler.h"
#include "WebFields.h"

namespace testsupport {

class RecordingScriptTarget : public IScriptTarget {
public:
    void evaluate(const std::string& script, Completion completion) override
    {
        scripts.push_back(script);
        auto error = failWith;
        platform::MainExecutor::Post([completion, error] {
            if (completion) {
                completion(std::nullopt, error);
            }
        });
    }
    std::vector<std::string> scripts;
    std::optional<Native2WebError> failWith;
};

class RecordingHandler : public Web2NativeMessageHandler {
public:
    explicit RecordingHandler(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
    void handle(const std::string& type, const nlohmann::json& data) override
    {
        calls_->push_back(name_ + " " + type + " " + WebFields::describe(data));
    }

private:
    std::string name_;
    std::vector<std::string>* calls_;
};

// Every upload reports two progress steps, then succeeds unless its file name is in `failing`.
class RecordingFileUploader : public IFileUploader {
public:
    void updateAuthCredentialIfNeeded(std::function<void()> completion) override
    {
        calls.push_back("updateAuthCredentialIfNeeded");
        platform::MainExecutor::Post(std::move(completion));
    }
    void uploadLogFile(const std::string& fileName, const std::string& path,
                       std::function<void(double)> progress,
                       std::function<void(std::optional<std::string>)> completion) override
    {
        calls.push_back("uploadLogFile " + fileName + " " + path);
        const bool fail = failing.count(fileName) > 0;
        platform::MainExecutor::Post([progress, completion, fail, fileName] {
            progress(0.5);
            progress(1.0);
            completion(fail ? std::optional<std::string>("upload of " + fileName + " failed") : std::nullopt);
        });
    }
    std::vector<std::string> calls;
    std::set<std::string> failing;
};

}  // namespace testsupport
