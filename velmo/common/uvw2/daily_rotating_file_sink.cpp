/*
 * Writes log lines to a file named by day, starting a new one at a set time of day or when a line
 * would pass the size limit, and deletes the oldest files beyond a count. Lines enter through
 * sink_it_, which may run rotate_daily and then rotate_size before it writes. Both share the file
 * helper, current_size_, next_index_ and known_files_, the list of closed files kept oldest first,
 * which delete_exceeding trims from the front. The open file keeps the plain day name, while
 * filled pieces are renamed with a number.
 */
#include "common/uvw2/daily_rotating_file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <spdlog/details/os.h>
#include <spdlog/sinks/daily_file_sink.h>

namespace spdlog::sinks {

namespace fs = std::filesystem;

namespace {

std::tm local_tm(std::chrono::system_clock::time_point t)
{
    return details::os::localtime(std::chrono::system_clock::to_time_t(t));
}

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string errno_text(int err) { return std::string(": ") + std::strerror(err) + " (errno " + std::to_string(err) + ")"; }

}  // namespace

template <typename Mutex>
daily_rotating_file_sink<Mutex>::daily_rotating_file_sink(std::string base_filename, int rotation_hour,
                                                          int rotation_minute, uint64_t max_size, uint16_t max_files,
                                                          bool truncate, const file_event_handlers& event_handlers)
    : base_filename_(std::move(base_filename)),
      rotation_h_(rotation_hour),
      rotation_m_(rotation_minute),
      max_size_(max_size),
      max_files_(max_files),
      file_helper_(event_handlers),
      truncate_(truncate)
{
    if (rotation_hour < 0 || rotation_hour > 23 || rotation_minute < 0 || rotation_minute > 59) {
        throw_spdlog_ex("daily_rotating_file_sink: Invalid rotation time in ctor");
    }
    if (max_size == 0) {
        throw_spdlog_ex("daily_rotating_file_sink: max_size arg cannot be zero");
    }
    const auto now = clock::now();
    // The file must be open before rebuild_known_files runs, because that leaves the open file out
    // of the list by its name.
    open_for(now);
    rotation_tp_ = next_rotation_after(now);
    if (max_files_ != 0) {
        rebuild_known_files();
        if (auto error = delete_exceeding()) {
            throw_spdlog_ex(*error);
        }
    }
}

// Takes the sink's mutex, so code already running under it, such as sink_it_, must ask
// file_helper_ directly.
template <typename Mutex>
std::string daily_rotating_file_sink<Mutex>::filename()
{
    std::lock_guard<Mutex> lock(base_sink<Mutex>::mutex_);
    return file_helper_.filename();
}

template <typename Mutex>
void daily_rotating_file_sink<Mutex>::set_steady_clock(std::function<std::chrono::steady_clock::time_point()> now)
{
    std::lock_guard<Mutex> lock(base_sink<Mutex>::mutex_);
    steady_now_ = std::move(now);
}

// Sort order of known_files_, oldest first: app_2024-05-01.1.log, app_2024-05-01.2.log,
// app_2024-05-01.log, then the next day's files. The name is only a last tie-breaker that keeps
// the order definite.
template <typename Mutex>
bool daily_rotating_file_sink<Mutex>::older(const file_info& a, const file_info& b)
{
    if (a.date != b.date) {
        return a.date < b.date;
    }
    // On one day the numbered pieces come first, the unindexed (newest) file last.
    const uint64_t ia = a.index == 0 ? UINT64_MAX : a.index;
    const uint64_t ib = b.index == 0 ? UINT64_MAX : b.index;
    if (ia != ib) {
        return ia < ib;
    }
    return a.file_name < b.file_name;
}

// Reads date and index back out of a file name, or returns nothing when the name does not belong
// to this sink. With base logs/app.log, app_2024-05-01.3.log gives 2024-05-01 and index 3,
// app_2024-05-01.log gives index 0, and app_old.log is refused.
template <typename Mutex>
std::optional<typename daily_rotating_file_sink<Mutex>::file_info> daily_rotating_file_sink<Mutex>::parse_filename(
    const std::string& base_filename, const std::string& path)
{
    const std::string base_name = fs::path(base_filename).filename().string();
    const std::string name = fs::path(path).filename().string();
    auto [base_stem, base_ext] = details::file_helper::split_by_extension(base_name);
    auto [stem, ext] = details::file_helper::split_by_extension(name);
    // The length test comes first so that the character after the base stem exists when it is
    // compared with '_'.
    if (ext != base_ext || stem.size() <= base_stem.size() || stem.compare(0, base_stem.size(), base_stem) != 0 ||
        stem[base_stem.size()] != '_') {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(stem).substr(base_stem.size() + 1);
    if (rest.size() < 10 || rest[4] != '-' || rest[7] != '-' || !all_digits(rest.substr(0, 4)) ||
        !all_digits(rest.substr(5, 2)) || !all_digits(rest.substr(8, 2))) {
        return std::nullopt;
    }
    file_info info;
    info.file_name = path;
    info.date.year = std::stoi(std::string(rest.substr(0, 4)));
    info.date.month = std::stoi(std::string(rest.substr(5, 2)));
    info.date.day = std::stoi(std::string(rest.substr(8, 2)));
    if (rest.size() == 10) {
        return info;
    }
    // At least 11 characters are left here, so substr cannot throw. A name ending in a bare dot
    // yields an empty index, which all_digits refuses.
    const std::string_view index = rest.substr(11);
    // Ten digits at most keep std::stoull from overflowing; the check after it then limits the
    // value to the largest 32-bit signed number.
    if (rest[10] != '.' || !all_digits(index) || index.size() > 10) {
        return std::nullopt;
    }
    const uint64_t value = std::stoull(std::string(index));
    if (value > 2147483647u) {
        return std::nullopt;
    }
    info.index = value;
    return info;
}

// Runs under the sink's mutex, which base_sink takes before calling it. Rotation errors that are
// returned are held back until the line is written, but an exception from opening a file leaves at
// once.
template <typename Mutex>
void daily_rotating_file_sink<Mutex>::sink_it_(const details::log_msg& msg)
{
    std::optional<std::string> error;
    // A file that failed to open is opened again the way a new day's is, before anything is
    // written: the file helper would write through a null FILE*.
    if (!file_open_ || msg.time >= rotation_tp_) {
        // The message's own time picks the day, not the moment of writing.
        error = rotate_daily(msg.time);
    }
    memory_buf_t formatted;
    base_sink<Mutex>::formatter_->format(msg, formatted);
    const uint64_t n = formatted.size();
    // An empty file is never rotated, so a line longer than max_size_ still gets written, alone in
    // its file. With a limit of 1000 and 990 bytes present, a 10-byte line still fits and an
    // 11-byte line rotates. After a failed rename the time check lets the file grow past the limit
    // until the next attempt is due.
    if (current_size_ > 0 && current_size_ + n > max_size_ &&
        steady_now_() >= rename_retry_after_) {
        std::string rename_error;
        if (rotate_size(rename_error)) {
            if (auto delete_error = delete_exceeding()) {
                error = delete_error;
            }
        } else {
            error = rename_error;
        }
    }
    file_helper_.write(formatted);
    current_size_ += n;
    // Reported only after the line is on disk, so a rotation problem never costs a line.
    if (error) {
        throw_spdlog_ex(*error);
    }
}

template <typename Mutex>
void daily_rotating_file_sink<Mutex>::flush_()
{
    if (file_open_) {
        file_helper_.flush();
    }
}

// Opens the file for the day of t and continues that day's numbering after a restart: if pieces 1
// and 4 exist, the next one is 5.
template <typename Mutex>
void daily_rotating_file_sink<Mutex>::open_for(clock::time_point t)
{
    const std::tm tm = local_tm(t);
    current_date_ = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    next_index_ = 1;
    for (const auto& f : list_matching(current_date_, true)) {
        next_index_ = std::max(next_index_, f.index + 1);
    }
    // If open throws, this stays false, and the next line tries again through rotate_daily.
    file_open_ = false;
    file_helper_.open(daily_filename_calculator::calc_filename(base_filename_, tm), truncate_);
    file_open_ = true;
    // Not zero when an existing file is being appended to, so its old content counts towards the
    // limit.
    current_size_ = file_helper_.size();
}

// First rotation time strictly after t. With rotation at 02:30, 01:00 gives 02:30 the same day,
// while exactly 02:30 gives the following day; otherwise the same rotation would be due again at
// once.
template <typename Mutex>
typename daily_rotating_file_sink<Mutex>::clock::time_point daily_rotating_file_sink<Mutex>::next_rotation_after(
    clock::time_point t) const
{
    std::tm date = local_tm(t);
    date.tm_hour = rotation_h_;
    date.tm_min = rotation_m_;
    date.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at the rotation time rather than at t.
    date.tm_isdst = -1;
    const auto rotation = clock::from_time_t(std::mktime(&date));
    if (rotation > t) {
        return rotation;
    }
    return rotation + std::chrono::hours(24);
}

// Finds this sink's files in the log folder, sorted oldest first. Filesystem errors end the search
// quietly, so the result may be empty or partial.
template <typename Mutex>
std::vector<typename daily_rotating_file_sink<Mutex>::file_info> daily_rotating_file_sink<Mutex>::list_matching(
    const file_date& only_date, bool filter_date) const
{
    std::vector<file_info> files;
    fs::path folder = fs::path(base_filename_).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return files;
    }
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        auto info = parse_filename(base_filename_, (folder / it->path().filename()).string());
        if (info && (!filter_date || info->date == only_date)) {
            files.push_back(std::move(*info));
        }
    }
    std::sort(files.begin(), files.end(), older);
    return files;
}

template <typename Mutex>
void daily_rotating_file_sink<Mutex>::rebuild_known_files()
{
    known_files_.clear();
    const fs::path open_file(file_helper_.filename());
    for (auto& f : list_matching({}, false)) {
        std::error_code ec;
        // Without a folder in the base name, the listing holds ./app_2024-05-01.log where the
        // helper holds app_2024-05-01.log. The texts differ, so fs::equivalent has to recognise
        // the open file.
        if (fs::path(f.file_name) == open_file || fs::equivalent(f.file_name, open_file, ec)) {
            continue;
        }
        known_files_.push_back(std::move(f));
    }
}

template <typename Mutex>
std::optional<std::string> daily_rotating_file_sink<Mutex>::delete_exceeding()
{
    // Zero means no limit. Without this return the loop would run on an empty list, as 0 + 1 > 0,
    // and call front() on it.
    if (max_files_ == 0) {
        return std::nullopt;
    }
    // The open file is not in the list, hence the + 1: with a limit of 3 and three closed files,
    // one is deleted.
    while (known_files_.size() + 1 > max_files_) {
        file_info oldest = known_files_.front();
        known_files_.erase(known_files_.begin());
        std::error_code ec;
        // A file that somebody else has already removed simply drops off the list.
        if (fs::exists(oldest.file_name, ec) && !fs::remove(oldest.file_name, ec)) {
            std::string error = "daily_rotating_file_sink: Failed removing daily rotating file " + oldest.file_name +
                                errno_text(ec.value());
            // Back at the front, so the next call tries this file first.
            known_files_.insert(known_files_.begin(), std::move(oldest));
            return error;
        }
    }
    return std::nullopt;
}

template <typename Mutex>
std::optional<std::string> daily_rotating_file_sink<Mutex>::rotate_daily(clock::time_point t)
{
    // After a failed open there is no file to keep or remove: the one open before is known.
    if (file_open_ && current_size_ != 0) {
        file_helper_.flush();
        known_files_.push_back({file_helper_.filename(), current_date_, 0});
        std::sort(known_files_.begin(), known_files_.end(), older);
    } else if (file_open_) {
        const std::string empty_file = file_helper_.filename();
        file_helper_.close();
        std::error_code ec;
        fs::remove(empty_file, ec);
    }
    open_for(t);
    // Moved only after open_for has succeeded, so a failed open leaves the old rotation time in
    // place.
    rotation_tp_ = next_rotation_after(t);
    rename_retry_after_ = {};
    return delete_exceeding();
}

// Turns app_2024-05-01.log and 3 into app_2024-05-01.3.log, the form parse_filename reads back.
template <typename Mutex>
std::string daily_rotating_file_sink<Mutex>::indexed_name(uint64_t index) const
{
    auto [stem, ext] = details::file_helper::split_by_extension(file_helper_.filename());
    return fmt::format("{}.{}{}", stem, index, ext);
}

// Closes the full file, renames it to the next number and starts an empty one under the old name.
// On failure it returns false with error set, and the old file is open again for appending.
template <typename Mutex>
bool daily_rotating_file_sink<Mutex>::rotate_size(std::string& error)
{
    const std::string source = file_helper_.filename();
    const std::string target = indexed_name(next_index_);
    file_helper_.close();
    // Stays false until a reopen has succeeded, so if reopen throws, the next line goes through
    // rotate_daily instead of writing to a closed file.
    file_open_ = false;
    auto try_rename = [&]() {
        std::error_code ec;
        fs::remove(target, ec);
        return std::rename(source.c_str(), target.c_str()) == 0;
    };
    bool renamed = try_rename();
    // Only the first failure in a row waits; later ones find rename_retry_after_ set and do not
    // hold up logging for another 100 ms.
    if (!renamed && rename_retry_after_ == std::chrono::steady_clock::time_point{}) {
        // A first failure may be a scanner or backup tool holding the file for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        renamed = try_rename();
    }
    if (!renamed) {
        // Saved before reopen, whose own system calls may overwrite errno.
        const int err = errno;
        // Keep the unrotated content: go on appending to the same file and try again later.
        file_helper_.reopen(false);
        file_open_ = true;
        current_size_ = file_helper_.size();
        rename_retry_after_ = steady_now_() + std::chrono::seconds(1);
        error = "daily_rotating_file_sink: failed renaming " + source + " to " + target + errno_text(err);
        return false;
    }
    rename_retry_after_ = {};
    // Recorded under the number just used, so the increment has to come after this.
    known_files_.push_back({target, current_date_, next_index_});
    std::sort(known_files_.begin(), known_files_.end(), older);
    ++next_index_;
    file_helper_.reopen(true);
    file_open_ = true;
    current_size_ = file_helper_.size();
    return true;
}

// The member definitions live in this source file, so other sources can link only against these
// two instantiations: one locking, one for single-threaded use.
template class daily_rotating_file_sink<std::mutex>;
template class daily_rotating_file_sink<details::null_mutex>;

}  // namespace spdlog::sinks
