/*
 * Puts output on disk in two ways, opens a shared log, and tells whether two paths lead to one
 * file. ReplacedFile gathers its bytes in a temporary file beside the target, and Commit renames
 * that over the target, so until then the old content stays; the order is Open, Write, Commit, and
 * Abandon drops what was not committed. GrowingFile writes into the target itself, record by
 * record, and tries to cut a half-written record off again. Both hold their descriptor in fd_,
 * negative when nothing is open. GrowingFile and the log open through OpenRegular, which refuses
 * folders, links and devices before a byte is changed.
 */
#include "files/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zorfiles {
namespace {

// Why a path cannot be an output, beyond what errno says.
constexpr const char* kIsFolder = "it is a folder; name a file in it";
constexpr const char* kIsLink =
    "it is a symbolic link, and outputs are not written through links; name the file itself";
constexpr const char* kNotRegular =
    "it is not a regular file (a pipe, a device or a socket); name a file";

std::string Refused(const std::string& path, const char* why) {
    return "cannot write " + path + ": " + why;
}

// Writes all of bytes; *done is what went out before a failure.
bool WriteAll(int fd, std::string_view bytes, size_t* done, int* errorNumber) {
    *done = 0;
    // A write may take fewer bytes than asked for, so the loop goes on from *done until nothing is
    // left. Empty input succeeds without a write.
    while (*done < bytes.size()) {
        const size_t left = bytes.size() - *done;
#ifdef _WIN32
        // _write returns an int, so a piece is held to 0x40000000 bytes (1 GiB): 2.5 GiB go out as
        // 1, 1 and 0.5 GiB.
        const int n = _write(fd, bytes.data() + *done,
                             static_cast<unsigned>(left < 0x40000000u ? left : 0x40000000u));
#else
        const ssize_t n = ::write(fd, bytes.data() + *done, left);
#endif
        if (n > 0) {
            *done += static_cast<size_t>(n);
            continue;
        }
        // A signal came before anything was written; the same bytes are tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        *errorNumber = n < 0 ? errno : ENOSPC;  // a write that took nothing: the disk is full
        return false;
    }
    return true;
}

// Sets the length and then moves the position there too. Truncating leaves the position where it
// was, and a later write from beyond the end would leave a gap of zeros.
bool CutBack(int fd, int64_t size) {
#ifdef _WIN32
    return _chsize_s(fd, size) == 0 && _lseeki64(fd, size, SEEK_SET) == size;
#else
    return ftruncate(fd, static_cast<off_t>(size)) == 0 &&
           lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size);
#endif
}

void CloseFd(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

// The folder part of a path, with its separator ("out/" of "out/x.html"; "" of "x.html").
std::string FolderOf(const std::string& path) {
#ifdef _WIN32
    // The colon counts as a separator, so "C:x.html" gives "C:" and the temporary file stays on
    // the same drive.
    const size_t at = path.find_last_of("/\\:");
#else
    const size_t at = path.find_last_of('/');
#endif
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

// Two draws of the random device fill the upper and lower 32 bits. The zero-padded format gives 16
// digits even for small numbers, which with the terminator fills the 17 bytes.
std::string RandomHex() {
    std::random_device device;
    const uint64_t n = (static_cast<uint64_t>(device()) << 32) ^ device();
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
    return buf;
}

#ifdef _WIN32

// Translates system error codes to errno values, so that CannotWrite can word them and
// ReplacedFile::Open can recognise EEXIST on both platforms. Codes not listed become EIO.
int ErrnoOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

// False also when the attributes cannot be read, as for a path that does not exist yet; the open
// that follows then reports its own error.
bool IsFolder(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens (creating when `disposition` says so) without following a reparse point, and
// hands back a C runtime descriptor; -1 with *why (or *errorNumber).
int OpenRegular(const std::string& path, DWORD disposition, int crtFlags, const char** why,
                int* errorNumber) {
    // Asked first because CreateFileA, without backup semantics, fails on a folder with a plain
    // access error, which would hide the real reason.
    if (IsFolder(path)) {
        *why = kIsFolder;
        return -1;
    }
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *errorNumber = ErrnoOf(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
        CloseHandle(h);
        *why = kNotRegular;
        return -1;
    }
    // The open flag above opened the link itself and not its target, so the attribute shows here
    // and the target stays untouched.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        *why = kIsLink;
        return -1;
    }
    // On success the descriptor owns the handle, and closing it closes both; on failure the handle
    // must still be closed here. Binary mode keeps newlines from growing to two bytes, which would
    // put GrowingFile's size_ wrong.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        *errorNumber = EIO;
    }
    return fd;
}

// CREATE_NEW fails when the name is taken, which arrives as EEXIST and makes the caller try
// another name. Share mode 0 keeps others from opening the file while it is being written.
int CreateNew(const std::string& path, int* errorNumber) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *errorNumber = ErrnoOf(GetLastError());
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        *errorNumber = EIO;
    }
    return fd;
}

bool RenameOver(const std::string& from, const std::string& to, int* errorNumber) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    *errorNumber = ErrnoOf(GetLastError());
    return false;
}

bool IsNullDevice(const std::string& path) {
    return _stricmp(path.c_str(), "NUL") == 0 || _stricmp(path.c_str(), "\\\\.\\NUL") == 0;
}

// Volume serial number and file index together identify a file, whatever path led to it. Access 0
// asks for attributes only, and backup semantics let folders be opened as well. The two numbers
// count only when the result is true.
bool FileIdentity(const std::string& path, uint64_t* volume, uint64_t* index) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    *volume = info.dwVolumeSerialNumber;
    *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return ok;
}

#else

// Opens without following a link and without waiting for a pipe's reader, then checks
// that what opened is a regular file; -1 with *why (or *errorNumber).
int OpenRegular(const std::string& path, int flags, const char** why, int* errorNumber) {
    // O_TRUNC is left out: the file keeps its content until the check below has passed, and
    // GrowingFile empties it afterwards if asked to.
    const int fd =
        ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *errorNumber = errno;
        if (errno == ELOOP) {
            *why = kIsLink;
        } else if (errno == EISDIR) {
            *why = kIsFolder;
        } else if (errno == ENXIO) {
            *why = kNotRegular;  // a pipe with no reader
        }
        return -1;
    }
    // Looks at the open descriptor and not at the path, so the answer holds for the very file that
    // will be written, even if the name has changed hands since.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = kNotRegular;
        return -1;
    }
    // Not waiting was needed for the open alone; the writes that follow should block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The null device keeps nothing, so a log may go there.
bool IsNullDevice(const std::string& path) {
    // stat follows links and st_rdev is the device number, so another name for the null device is
    // recognised too.
    struct stat st {
    }, null{};
    return ::stat(path.c_str(), &st) == 0 && ::stat("/dev/null", &null) == 0 &&
           S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

int CreateNew(const std::string& path, int* errorNumber) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *errorNumber = errno;
    }
    return fd;
}

// rename replaces an existing target in one step, and a link standing there is itself replaced.
bool RenameOver(const std::string& from, const std::string& to, int* errorNumber) {
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    *errorNumber = errno;
    return false;
}

#endif

}  // namespace

std::string CannotWrite(const std::string& path, int errorNumber) {
    return "cannot write " + path + ": " + std::strerror(errorNumber);
}

// When both paths exist, the file system's own identity decides, which also catches hard links and
// symbolic links. Otherwise, as with an output not yet written, the resolved paths are compared.
bool SameFile(const std::string& a, const std::string& b) {
#ifdef _WIN32
    uint64_t va = 0, ia = 0, vb = 0, ib = 0;
    if (FileIdentity(a, &va, &ia) && FileIdentity(b, &vb, &ib)) {
        return va == vb && ia == ib;
    }
#else
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
#endif
    // Resolves the part of the path that exists and tidies the rest by text, so "out/../x.html"
    // equals "x.html" even when there is no folder "out". It is made absolute first, so that a
    // relative and a full path can match.
    auto canonical = [](const std::string& p, std::error_code& e) {
        const std::filesystem::path absolute = std::filesystem::absolute(p, e);
        return e ? std::string() : std::filesystem::weakly_canonical(absolute, e).string();
    };
    std::error_code ea, eb;
    std::string ca = canonical(a, ea);
    std::string cb = canonical(b, eb);
    // A path that cannot be resolved leaves only the spelling to compare.
    if (ea || eb) {
        return a == b;
    }
#ifdef _WIN32
    // Names here ignore case and accept both slashes, so both are evened out. The cast to unsigned
    // char is needed because tolower is undefined for negative values.
    for (std::string* s : {&ca, &cb}) {
        for (char& c : *s) {
            c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
#endif
    return ca == cb;
}

// Compares an output with the inputs and with the outputs before it, so a pair of outputs is
// tested once: with three, 1-0, 2-0 and 2-1. Returns the message for the first clash, or an empty
// string.
std::string SameFileClash(const std::vector<NamedPath>& outputs,
                          const std::vector<NamedPath>& inputs) {
    // An empty path or "-" names no file, so two of them do not clash.
    auto named = [](const NamedPath& p) { return !p.path.empty() && p.path != "-"; };
    for (size_t i = 0; i < outputs.size(); ++i) {
        const NamedPath& out = outputs[i];
        if (!named(out)) {
            continue;
        }
        auto clash = [&](const NamedPath& other) {
            return out.what + " " + out.path + " is the same file as " + other.what + " " +
                   other.path + ": give each output a file of its own, apart from what is read";
        };
        for (const NamedPath& in : inputs) {
            if (named(in) && SameFile(out.path, in.path)) {
                return clash(in);
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (named(outputs[j]) && SameFile(out.path, outputs[j].path)) {
                return clash(outputs[j]);
            }
        }
    }
    return "";
}

// ---- ReplacedFile ---------------------------------------------------------------------

ReplacedFile::~ReplacedFile() {
    Abandon();
}

bool ReplacedFile::Open(const std::string& path, std::string* error) {
    Abandon();
#ifdef _WIN32
    if (IsFolder(path)) {
        *error = Refused(path, kIsFolder);
        return false;
    }
#else
    // stat follows links, so a link to a folder is refused as well; the lstat below looks at the
    // link itself.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = Refused(path, kIsFolder);
        return false;
    }
    // A link there is replaced, never written through; a pipe or a device is not a file
    // to put a report in place of.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *error = Refused(path, kNotRegular);
        return false;
    }
#endif
    // Beside the target, so that the rename stays on one file system; named by chance,
    // and created only where nothing is, so that nobody can lay a link in its way.
    const std::string folder = FolderOf(path);
    const std::string name = path.substr(folder.size());
    int errorNumber = 0;
    // Only a name already taken is worth another try; other errors would come back the same.
    // Abandon has set fd_ to -1, so the loop starts.
    for (int tries = 0; tries < 16 && fd_ < 0; ++tries) {
        // For "out/x.html" this gives "out/.x.html.", 16 hex digits and ".part".
        temporary_ = folder + "." + name + "." + RandomHex() + ".part";
        fd_ = CreateNew(temporary_, &errorNumber);
        if (fd_ < 0 && errorNumber != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        // The last name tried was not created here and may be someone else's file; cleared, it
        // cannot be removed by Abandon.
        temporary_.clear();
        *error = CannotWrite(path, errorNumber);
        return false;
    }
    path_ = path;
    error_ = 0;
    return true;
}

// The first failure stays in error_ and stops later writes. The caller gets no text here; Commit
// reports it.
bool ReplacedFile::Write(std::string_view bytes) {
    if (fd_ < 0 || error_ != 0) {
        return false;
    }
    size_t done = 0;
    return WriteAll(fd_, bytes, &done, &error_);
}

// The order matters: the bytes are flushed, the file closed, and only then renamed, so the
// target's name does not come to stand for content that failed to reach the disk. The first error
// is the one reported.
bool ReplacedFile::Commit(std::string* error) {
    if (fd_ < 0) {
        *error = "cannot write " + path_ + ": not open";
        return false;
    }
    int errorNumber = error_;
#ifdef _WIN32
    if (errorNumber == 0 && _commit(fd_) != 0) {
        errorNumber = errno;
    }
    if (_close(fd_) != 0 && errorNumber == 0) {
        errorNumber = errno;
    }
#else
    // EINVAL means that this kind of file cannot be synced, which does not count as a failed
    // write.
    if (errorNumber == 0 && fsync(fd_) != 0 && errno != EINVAL) {
        errorNumber = errno;
    }
    if (::close(fd_) != 0 && errorNumber == 0) {
        errorNumber = errno;
    }
#endif
    // Given up before Abandon can run, which would otherwise close the same number a second time.
    fd_ = -1;
    if (errorNumber == 0) {
        RenameOver(temporary_, path_, &errorNumber);
    }
    if (errorNumber != 0) {
        *error = CannotWrite(path_, errorNumber);
        // Removes the temporary file.
        Abandon();
        return false;
    }
    // The temporary name is gone after the rename; cleared, it leaves the destructor nothing to
    // remove.
    temporary_.clear();
    return true;
}

void ReplacedFile::Abandon() {
    if (fd_ >= 0) {
        CloseFd(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

// ---- GrowingFile ----------------------------------------------------------------------

GrowingFile::~GrowingFile() {
    std::string ignored;
    Close(&ignored);
}

bool GrowingFile::Open(const std::string& path, std::string* error) {
    return OpenAt(path, true, error);
}

// Goes on at the end of the file last opened, keeping its content. If the file has disappeared,
// OpenRegular creates it anew and size_ starts at 0. The path is copied because OpenAt assigns
// path_.
bool GrowingFile::Reopen(std::string* error) {
    return OpenAt(std::string(path_), false, error);
}

bool GrowingFile::OpenAt(const std::string& path, bool empty, std::string* error) {
    std::string ignored;
    Close(&ignored);
    const char* why = nullptr;
    int errorNumber = 0;
#ifdef _WIN32
    fd_ = OpenRegular(path, OPEN_ALWAYS, _O_WRONLY, &why, &errorNumber);
#else
    fd_ = OpenRegular(path, O_WRONLY, &why, &errorNumber);
#endif
    if (fd_ < 0) {
        *error = why != nullptr ? Refused(path, why) : CannotWrite(path, errorNumber);
        return false;
    }
    // Emptied only now that it is known to be a regular file of its own.
#ifdef _WIN32
    const int64_t end = empty ? (CutBack(fd_, 0) ? 0 : -1) : _lseeki64(fd_, 0, SEEK_END);
#else
    // The length to start from, or -1 on failure: a file of 300 bytes gives 0 when emptied and 300
    // when continued.
    const int64_t end =
        empty ? (CutBack(fd_, 0) ? 0 : -1) : static_cast<int64_t>(lseek(fd_, 0, SEEK_END));
#endif
    if (end < 0) {
        *error = CannotWrite(path, errno);
        CloseFd(fd_);
        fd_ = -1;
        return false;
    }
    path_ = path;
    // size_ is the length up to the last complete record, the point Append cuts back to.
    size_ = end;
    failed_ = false;
    return true;
}

// With size_ at 300, a record of 50 bytes that fails after 20 is cut back to 300. After a failure
// further records are refused, with *error left alone, until Open or Reopen succeeds.
bool GrowingFile::Append(std::string_view record, std::string* error) {
    if (fd_ < 0 || failed_) {
        return false;
    }
    size_t done = 0;
    int errorNumber = 0;
    if (WriteAll(fd_, record, &done, &errorNumber)) {
        size_ += static_cast<int64_t>(record.size());
        return true;
    }
    failed_ = true;
    if (done > 0) {
        CutBack(fd_, size_);
    }
    *error = CannotWrite(path_, errorNumber);
    return false;
}

// True when nothing is open, so OpenAt and the destructor can call it at any time. path_ is kept,
// since Reopen needs it.
bool GrowingFile::Close(std::string* error) {
    if (fd_ < 0) {
        return true;
    }
#ifdef _WIN32
    const bool closed = _close(fd_) == 0;
#else
    const bool closed = ::close(fd_) == 0;
#endif
    fd_ = -1;
    if (!closed) {
        *error = CannotWrite(path_, errno);
    }
    return closed;
}

// ---- OpenSharedLog ----------------------------------------------------------------------

std::FILE* OpenSharedLog(const std::string& path, std::string* error) {
    // The null device is not a regular file and OpenRegular would refuse it, so it is opened
    // directly.
    if (IsNullDevice(path)) {
        return std::fopen(path.c_str(), "ab");
    }
    const char* why = nullptr;
    int errorNumber = 0;
#ifdef _WIN32
    const int fd = OpenRegular(path, OPEN_ALWAYS, _O_WRONLY | _O_APPEND, &why, &errorNumber);
#else
    // In append mode a write goes to the current end of the file, so programs sharing the log do
    // not overwrite each other's lines.
    const int fd = OpenRegular(path, O_WRONLY | O_APPEND, &why, &errorNumber);
#endif
    if (fd < 0) {
        *error = why != nullptr ? Refused(path, why) : CannotWrite(path, errorNumber);
        return nullptr;
    }
#ifdef _WIN32
    std::FILE* f = _fdopen(fd, "ab");
#else
    std::FILE* f = fdopen(fd, "ab");
#endif
    // On success the stream owns the descriptor and fclose closes both; only on failure is it
    // closed here.
    if (f == nullptr) {
        *error = CannotWrite(path, errno);
        CloseFd(fd);
    }
    return f;
}

}  // namespace zorfiles
