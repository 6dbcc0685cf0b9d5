#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace spdlog::sinks {

// A log file that starts a new file every day (stem_YYYY-MM-DD.ext) and, within a day, whenever
// the open file would grow past max_size (the full file becomes stem_YYYY-MM-DD.N.ext). At most
// max_files files of this log are kept (the open one included, 0 = keep all); files whose names
// this sink did not make are never touched.
template <typename Mutex>
class daily_rotating_file_sink final : public base_sink<Mutex> {
public:
    struct file_date {
        int year = 0;
        int month = 0;
        int day = 0;
        auto operator<=>(const file_date&) const = default;
    };
    struct file_info {
        std::string file_name;
        file_date date;
        uint64_t index = 0;  // 0: the day's unindexed file
    };

    daily_rotating_file_sink(std::string base_filename, int rotation_hour, int rotation_minute, uint64_t max_size,
                             uint16_t max_files = 0, bool truncate = false,
                             const file_event_handlers& event_handlers = {});

    std::string filename();

    // The clock the rename retry's back-off is measured on; a test holds its own.
    void set_steady_clock(std::function<std::chrono::steady_clock::time_point()> now);

    // Oldest first: a day's pieces 1, 2, ... then its unindexed file.
    static bool older(const file_info& a, const file_info& b);
    // Parses a file name against the base name; no value when the sink did not make it.
    static std::optional<file_info> parse_filename(const std::string& base_filename, const std::string& path);

protected:
    void sink_it_(const details::log_msg& msg) override;
    void flush_() override;

private:
    using clock = std::chrono::system_clock;

    void open_for(clock::time_point t);
    clock::time_point next_rotation_after(clock::time_point t) const;
    std::vector<file_info> list_matching(const file_date& only_date, bool filter_date) const;
    void rebuild_known_files();
    std::optional<std::string> delete_exceeding();
    std::optional<std::string> rotate_daily(clock::time_point t);
    // False (and the reason) when the file could not be renamed; it is then kept and appended to.
    bool rotate_size(std::string& error);
    std::string indexed_name(uint64_t index) const;

    std::string base_filename_;
    int rotation_h_;
    int rotation_m_;
    uint64_t max_size_;
    uint16_t max_files_;
    clock::time_point rotation_tp_;
    details::file_helper file_helper_;
    // False while no file is open (an open failed after a rotation): see sink_it_.
    bool file_open_ = false;
    bool truncate_;
    uint64_t current_size_ = 0;
    file_date current_date_;
    uint64_t next_index_ = 1;
    std::vector<file_info> known_files_;
    // After a failed rename, the next attempt waits until then instead of stalling every line.
    std::chrono::steady_clock::time_point rename_retry_after_{};
    std::function<std::chrono::steady_clock::time_point()> steady_now_ = [] { return std::chrono::steady_clock::now(); };
};

using daily_rotating_file_sink_mt = daily_rotating_file_sink<std::mutex>;
using daily_rotating_file_sink_st = daily_rotating_file_sink<details::null_mutex>;

}  // namespace spdlog::sinks
