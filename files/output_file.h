// The files the tools write, made so that a planted link, a pipe or a device in place of
// an output cannot turn a write into harm, and a full disk cannot leave half a record:
//
// - ReplacedFile (a report): complete or absent. Open creates a new file in the target's
//   folder under a name nobody can predict, exclusively and never through a link;
//   Commit renames it over the target. Without Commit the new file is removed and the
//   target left as it was.
// - GrowingFile (a capture, CSV rows): a stream that must be visible while it grows. It
//   is opened without following a link, refused unless it is a regular file, and then
//   emptied; each Append is written whole or not at all.
// - OpenSharedLog (a log that several runs append to): appends, never through a link and
//   only to a regular file (or the null device, which keeps nothing).
//
// Every error names the path and the cause ("cannot write x.csv: No space left on
// device").
#ifndef ZOR_FILES_OUTPUT_FILE_H
#define ZOR_FILES_OUTPUT_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zorfiles {

// "cannot write health.html: No such file or directory": the sentence for an error.
std::string CannotWrite(const std::string& path, int errorNumber);

// Whether two paths name one file: the same device and inode (on Windows the same volume
// and file index) where both exist, otherwise the same canonical folder and name.
bool SameFile(const std::string& a, const std::string& b);

// A file a command names, with the words for it ("--csv", "the log").
struct NamedPath {
    std::string what;
    std::string path;  // "" or "-": none, or a standard stream
};
// The first output that is the same file as an input or as another output, in a sentence
// for the user; empty when every output is a file of its own.
std::string SameFileClash(const std::vector<NamedPath>& outputs,
                          const std::vector<NamedPath>& inputs);

class ReplacedFile {
  public:
    ReplacedFile() = default;
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // false with *error naming the path and the reason.
    bool Open(const std::string& path, std::string* error);
    // false once a write has failed; Commit then reports why.
    bool Write(std::string_view bytes);
    // Writes out, closes and renames into place; false with *error (the target is then
    // untouched and the new file removed).
    bool Commit(std::string* error);
    // Removes the new file; the target is not touched.
    void Abandon();

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // The new file's name while it is being written.
    const std::string& temporary() const { return temporary_; }

  private:
    int fd_ = -1;
    std::string path_;
    std::string temporary_;
    int error_ = 0;  // of the first failed write
};

class GrowingFile {
  public:
    GrowingFile() = default;
    ~GrowingFile();
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    // Creates the file or empties the regular file there; false with *error.
    bool Open(const std::string& path, std::string* error);
    // One record: all its bytes, or (a write failed part way) none of them, the file
    // cut back to the record before. After a failure every Append is refused; *error
    // says why, once, on the failing call.
    bool Append(std::string_view record, std::string* error);
    bool Close(std::string* error);
    // Opens its path again and appends from the end of what is there (a new file when
    // it was moved away, as logrotate does); false with *error. A failed file takes
    // records again.
    bool Reopen(std::string* error);

    bool is_open() const { return fd_ >= 0; }
    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }

  private:
    // Open and Reopen: the file emptied, or appended to from its end.
    bool OpenAt(const std::string& path, bool empty, std::string* error);

    int fd_ = -1;
    std::string path_;
    int64_t size_ = 0;  // the bytes of whole records in the file
    bool failed_ = false;
};

// A log for appending: created when absent; refused when it is a link or anything but a
// regular file or the null device. nullptr with *error naming the path and the reason.
std::FILE* OpenSharedLog(const std::string& path, std::string* error);

}  // namespace zorfiles

#endif
