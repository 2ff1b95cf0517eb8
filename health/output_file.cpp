/*
 * Writes a file under a temporary name and renames it to the wanted one in Commit, so a write that
 * fails midway leaves what stood there before. The order is Open, Write as often as needed, then
 * Commit; without Commit the destructor deletes the temporary file.
 */
#include "health/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <process.h>
// The process id in the temporary name keeps two processes writing the same path apart.
#define ZOR_GETPID _getpid
#else
#include <unistd.h>
#define ZOR_GETPID getpid
#endif

namespace zorhealth {

std::string CannotWrite(const std::string& path, int errorNumber) {
    return "cannot write " + path + ": " + std::strerror(errorNumber);
}

OutputFile::~OutputFile() {
    Abandon();
}

bool OutputFile::Open(const std::string& path, std::string* error) {
    Abandon();
    std::error_code ec;
    // Checked here because the rename onto a folder would otherwise fail only after everything was
    // written.
    if (std::filesystem::is_directory(std::filesystem::path(path), ec)) {
        *error = "cannot write " + path + ": it is a folder; name a file in it";
        return false;
    }
    path_ = path;
    // Beside the destination, so that the rename stays on one file system.
    temporary_ = path + ".part" + std::to_string(ZOR_GETPID());
    file_ = std::fopen(temporary_.c_str(), "wb");
    if (file_ == nullptr) {
        *error = CannotWrite(path, errno);
        temporary_.clear();
        return false;
    }
    failed_ = false;
    return true;
}

bool OutputFile::Write(std::string_view bytes) {
    if (file_ == nullptr || failed_) {
        return false;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        // Stays set until the next Open, so after one short write Commit refuses the file.
        failed_ = true;
    }
    return !failed_;
}

bool OutputFile::Commit(std::string* error) {
    if (file_ == nullptr) {
        *error = "cannot write " + path_ + ": not open";
        return false;
    }
    const bool flushed = std::fflush(file_) == 0 && !failed_;
    // Copied before fclose can overwrite errno.
    const int flushError = errno;
    const bool closed = std::fclose(file_) == 0;
    // fclose ends the stream even when it fails, so Abandon must not close it again.
    file_ = nullptr;
    if (!flushed || !closed) {
        *error = CannotWrite(path_, flushError ? flushError : EIO);
        Abandon();
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary_, path_, ec);
    if (ec) {
        *error = "cannot write " + path_ + ": " + ec.message();
        Abandon();
        return false;
    }
    temporary_.clear();
    return true;
}

// Closes before removing, since Windows does not delete a file held open this way. A repeated call
// does nothing.
void OutputFile::Abandon() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace zorhealth
