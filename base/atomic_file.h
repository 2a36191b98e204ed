#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace orvalis {

inline constexpr int REPLACE_ATTEMPTS = 6;
inline constexpr double REPLACE_DELAY_SECONDS = 0.05;
// Stored files can hold addresses with an account in them: they and their
// folders are the user's alone (where the system has modes).
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;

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
// with the extension replaced by ".tmp"), flushed and synced, private to the
// user, creating missing parent folders (private too); returns its path, which
// the caller then moves or removes.  Throws std::filesystem::filesystem_error,
// leaving no temporary file behind.
std::filesystem::path write_synced_temporary(const std::filesystem::path &target,
                                             std::string_view contents,
                                             const std::filesystem::path &temporary = {});
std::filesystem::path write_synced_temporary(const std::filesystem::path &target,
                                             const TextProducer &produce,
                                             const std::filesystem::path &temporary = {});

// Creates `folder` and its missing parents, each private to the user; the
// folders that exist already keep their mode.  The error is set on failure.
void create_private_directories(const std::filesystem::path &folder, std::error_code &error);

// Gives a regular file PRIVATE_FILE_MODE and a folder PRIVATE_FOLDER_MODE
// (with everything below it when `whole_tree`).  A link is never followed nor
// changed.  Best effort: what cannot be changed is passed over.
void make_private(const std::filesystem::path &path, bool whole_tree = false);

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
