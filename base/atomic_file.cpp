// Files written whole: a temporary file beside the target, flushed and
// synced, moved over the target, then the folder synced so that the move
// itself survives a power cut.
#include "base/atomic_file.h"

#include "base/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orvalis {
namespace {

[[noreturn]] void throw_error(const char *what, const fs::path &path, std::error_code error)
{
    throw fs::filesystem_error(what, path, error);
}

// Has to run right after the failed call, since a later one such as close may overwrite errno.
std::error_code last_error()
{
    return std::error_code(errno, std::generic_category());
}

// Writes and syncs the whole text to `path`, created or truncated.  An
// exception from `produce` closes the file and passes on.
std::error_code write_and_sync(const fs::path &path, const TextProducer &produce)
{
#if defined(_WIN32)
    int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE);
#endif
    if (fd < 0)
        return last_error();
#if !defined(_WIN32)
    // A temporary file left by an older run keeps its mode through O_TRUNC.
    if (::fchmod(fd, PRIVATE_FILE_MODE) != 0) {
        std::error_code error = last_error();
        ::close(fd);
        return error;
    }
#endif
    // Holds the first failure. Once it is set, later pieces and the sync are skipped, but the file
    // is still closed.
    std::error_code error;
#if defined(__linux__)
    // The disk starts on what is written every few megabytes, so that the
    // sync at the end waits only for the last of a large file.
    constexpr off_t WRITEBACK_EVERY = off_t(8) << 20;
    off_t written_total = 0;
    // Bytes from here up to written_total have not been handed on yet. Writes of 5 MiB and then 4
    // MiB reach 9 MiB, so all 9 are handed on, and the next turn comes at 17 MiB.
    off_t handed_to_disk = 0;
#endif
    // After a failed write the rest of the text is only passed over.
    auto write = [&](std::string_view piece) {
        const char *data = piece.data();
        size_t left = piece.size();
        while (left > 0 && !error) {
            // At most 1 GiB a call, which fits both the unsigned count and the int that _write
            // returns.
            unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1 << 30));
#if defined(_WIN32)
            auto written = _write(fd, data, chunk);
#else
            ssize_t written = ::write(fd, data, chunk);
#endif
            // A signal came before any byte was written, so the same chunk is tried again.
            if (written < 0 && errno == EINTR)
                continue;
            // A write of zero bytes also becomes an error, because repeating it could loop for
            // ever.
            if (written < 0)
                error = last_error();
            else if (written == 0)
                error = std::make_error_code(std::errc::io_error);
            else {
                // A write may take fewer bytes than asked; the next round starts at the first byte
                // not taken.
                data += written;
                left -= static_cast<size_t>(written);
#if defined(__linux__)
                written_total += written;
                if (written_total - handed_to_disk >= WRITEBACK_EVERY) {
                    // Advice only: a refusal leaves the work to the sync.
                    sync_file_range(fd, handed_to_disk, written_total - handed_to_disk,
                                    SYNC_FILE_RANGE_WRITE);
                    handed_to_disk = written_total;
                }
#endif
            }
        }
    };
    try {
        produce(write);
    } catch (...) {
#if defined(_WIN32)
        _close(fd);
#else
        ::close(fd);
#endif
        // Only the descriptor is released here; write_synced_temporary removes the partial file.
        throw;
    }
#if defined(_WIN32)
    if (!error && _commit(fd) != 0)
        error = last_error();
    if (_close(fd) != 0 && !error)
        error = last_error();
#else
    if (!error && ::fsync(fd) != 0)
        error = last_error();
    // Close can report a late write error, but it must not hide an earlier one.
    if (::close(fd) != 0 && !error)
        error = last_error();
#endif
    return error;
}

#if !defined(_WIN32)
std::error_code rename_once(const fs::path &source, const fs::path &target)
{
    // A POSIX rename replaces an existing target atomically, but only within one filesystem. A
    // temporary file beside its target meets that; a name given by the caller has to as well.
    if (std::rename(source.c_str(), target.c_str()) != 0)
        return last_error();
    return {};
}
#endif

} // namespace

#if defined(_WIN32)
// paths_windows.cpp: one MoveFileExW with MOVEFILE_REPLACE_EXISTING.
std::error_code _move_file_replacing(const fs::path &source, const fs::path &target);
#endif

int _replace_attempts(bool is_windows)
{
    return is_windows ? REPLACE_ATTEMPTS : 1;
}

bool _is_replace_refusal(const std::error_code &error)
{
#if defined(_WIN32)
    // ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION.
    if (error.category() == std::system_category() && (error.value() == 5 || error.value() == 32))
        return true;
#endif
    // Compared as std::errc conditions, so EACCES and EPERM both count as refusals.
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::error_code
_replace_with_retries(const ReplaceAttempt &attempt, int attempts, const Sleeper &sleep,
                      const std::function<bool(const std::error_code &)> &is_refusal)
{
    std::error_code error;
    // With 6 attempts the waits are 0.05, 0.10, 0.15, 0.20 and 0.25 seconds, 0.75 in all, before
    // the last refusal is returned.
    for (int number = 1; number <= attempts; ++number) {
        error = attempt();
        // Success, an error that waiting would not cure, and the last try all return without a
        // sleep.
        if (!error || !is_refusal(error) || number == attempts)
            return error;
        sleep(REPLACE_DELAY_SECONDS * number);
    }
    return error;
}

void replace_file(const fs::path &source, const fs::path &target)
{
#if defined(_WIN32)
    auto attempt = [&] { return _move_file_replacing(source, target); };
#else
    auto attempt = [&] { return rename_once(source, target); };
#endif
    // Blocks the calling thread, so a replace that keeps being refused holds its caller for the
    // whole series of waits.
    auto sleep = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    std::error_code error =
        _replace_with_retries(attempt, _replace_attempts(IS_WINDOWS), sleep, _is_replace_refusal);
    if (error)
        throw fs::filesystem_error("replace_file", source, target, error);
}

void create_private_directories(const fs::path &folder, std::error_code &error)
{
    error.clear();
#if defined(_WIN32)
    fs::create_directories(folder, error);
#else
    // The empty path ends the recursion for relative names: "a/b" leads to "a", then to "".
    if (folder.empty() || fs::is_directory(folder, error))
        return;
    // The test above may have set an error for a folder that is merely missing.
    error.clear();
    fs::path parent = folder.parent_path();
    // The root is its own parent, so without this test the recursion would never end there.
    if (parent != folder) {
        create_private_directories(parent, error);
        if (error)
            return;
    }
    // The umask can take bits away from this mode but never add any.
    if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) != 0) {
        // Saved first, because is_directory may change errno.
        int code = errno;
        // Made meanwhile by another thread, or "a/b/" after "a/b".
        if (code == EEXIST && fs::is_directory(folder, error))
            return;
        // A plain file in the folder's place ends here with EEXIST, over whatever is_directory
        // left in the error.
        error = std::error_code(code, std::generic_category());
    }
#endif
}

void make_private(const fs::path &path, bool whole_tree)
{
#if defined(_WIN32)
    (void)path;
    (void)whole_tree;
#else
    struct stat info;
    // lstat describes a link itself, not what it points to, so a link is neither file nor folder
    // below and stays as it is.
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISREG(info.st_mode)) {
        // The mask takes in the setuid, setgid and sticky bits too, so a file carrying one of them
        // is also reset.
        if ((info.st_mode & 07777) != PRIVATE_FILE_MODE)
            ::chmod(path.c_str(), PRIVATE_FILE_MODE);
        return;
    }
    if (!S_ISDIR(info.st_mode))
        return;
    // Done before the walk, since a folder its owner may not read or search could not be listed.
    if ((info.st_mode & 07777) != PRIVATE_FOLDER_MODE)
        ::chmod(path.c_str(), PRIVATE_FOLDER_MODE);
    if (!whole_tree)
        return;
    // The iterator does not enter linked folders; make_private passes over
    // the links themselves.
    std::error_code error;
    // Each entry is handled before the iterator steps into it, so a subfolder has its owner bits
    // by the time it is opened. The nested calls leave whole_tree false because this loop already
    // descends.
    for (fs::recursive_directory_iterator
             it(path, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error))
        make_private(it->path());
#endif
}

void sync_folder(const fs::path &folder)
{
#if !defined(_WIN32)
    // A bare file name has an empty parent path, which stands for the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

fs::path write_synced_temporary(const fs::path &target, std::string_view contents,
                                const fs::path &temporary)
{
    // The lambda holds only a view of the contents; that suffices because it runs before this call
    // returns.
    return write_synced_temporary(
        target, [contents](const TextWriter &write) { write(contents); }, temporary);
}

fs::path write_synced_temporary(const fs::path &target, const TextProducer &produce,
                                const fs::path &temporary)
{
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        create_private_directories(parent, error);
        if (error)
            throw_error("create_directories", parent, error);
    }
    fs::path temp = temporary;
    if (temp.empty()) {
        temp = target;
        // "list.json" gives "list.tmp", while a target "list.tmp" gives "list.tmp.tmp".
        temp.replace_extension(".tmp");
        // A target named *.tmp would otherwise be its own temporary file.
        if (temp == target)
            temp += ".tmp";
    }
    std::error_code error;
    try {
        error = write_and_sync(temp, produce);
    } catch (...) {
        std::error_code ignored;
        // The removal takes its own error code, so that its failure neither throws nor replaces
        // the exception being passed on.
        fs::remove(temp, ignored);
        throw;
    }
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw_error("write_file_atomically", temp, error);
    }
    // From here on the temporary file is the caller's to move or remove.
    return temp;
}

void write_file_atomically(const fs::path &target, std::string_view contents,
                           const fs::path &temporary)
{
    write_file_atomically(
        target, [contents](const TextWriter &write) { write(contents); }, temporary);
}

void write_file_atomically(const fs::path &target, const TextProducer &produce,
                           const fs::path &temporary)
{
    // Until the move below only the temporary file is written, so a failure here leaves the target
    // as it was.
    fs::path temp = write_synced_temporary(target, produce, temporary);
    try {
        replace_file(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    // Reached only after a successful move. A folder that cannot be synced is not reported, as the
    // new contents are already in place.
    sync_folder(target.parent_path());
}

} // namespace orvalis
