#pragma once

// The build facts of the start-up banner, in one small generated object (build_info.cpp.in), so
// that a change of them recompiles that object alone.
namespace orrin::sdk {

extern const char kBuildTime[];  // "YYYYMMDDhhmmss"
extern const char kCommitId[];
extern const char kGitBranch[];

}  // namespace orrin::sdk
