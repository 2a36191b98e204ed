#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace orvalis {

inline constexpr int REPLACE_ATTEMPTS = 6;
inline constexpr double REPLACE_DELAY_SECONDS = 0.05;

// Moves source over target in one step.  Throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path &source, const std::filesystem::path &target);

// The retry rule of replace_file, apart from the system call so that it can
// be exercised anywhere.  `attempt` makes one try; a refusal (as told by
// `is_refusal`) is followed by sleep(REPLACE_DELAY_SECONDS * try number) while
// tries remain.  Returns the error of the last try, or success.
using ReplaceAttempt = std::function<std::error_code()>;
using Sleeper = std::function<void(double seconds)>;
std::error_code
_replace_with_retries(const ReplaceAttempt &attempt, int attempts, const Sleeper &sleep,
                      const std::function<bool(const std::error_code &)> &is_refusal);
int _replace_attempts(bool is_windows);
// Access denied (and, on Windows, a sharing violation).
bool _is_replace_refusal(const std::error_code &error);

// A text written in pieces: `produce` hands each piece to the writer it is
// given, so that a file of tens of megabytes never has to be held whole.
using TextWriter = std::function<void(std::string_view piece)>;
using TextProducer = std::function<void(const TextWriter &write)>;

// Writes `contents` to a temporary file beside `target` (name given or target
// with the extension replaced by ".tmp"), flushed and synced, creating missing
// parent folders; returns its path, which the caller then moves or removes.
// Throws std::filesystem::filesystem_error, leaving no temporary file behind.
std::filesystem::path write_synced_temporary(const std::filesystem::path &target,
                                             std::string_view contents,
                                             const std::filesystem::path &temporary = {});
std::filesystem::path write_synced_temporary(const std::filesystem::path &target,
                                             const TextProducer &produce,
                                             const std::filesystem::path &temporary = {});

// Makes a finished move or creation in `folder` durable.  Best effort.
void sync_folder(const std::filesystem::path &folder);

// Writes `contents` to `target` whole: a temporary file beside it (name given
// or target with the extension replaced by ".tmp"), flushed, fsynced, then
// replaced over the target, folder synced.  Creates missing parent folders.  Throws
// std::filesystem::filesystem_error and leaves the previous target untouched
// on failure (the temporary file is removed).
void write_file_atomically(const std::filesystem::path &target, std::string_view contents,
                           const std::filesystem::path &temporary = {});
void write_file_atomically(const std::filesystem::path &target, const TextProducer &produce,
                           const std::filesystem::path &temporary = {});

} // namespace orvalis
