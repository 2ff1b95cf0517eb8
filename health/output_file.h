// A file that is complete or absent: written under a temporary name beside it and put in
// place at Commit. Open creates the temporary file at once, so that an unwritable path is
// found before any work is done. Without Commit (an error, an early return) the
// temporary file is removed and the destination left as it was.
#ifndef ZOR_HEALTH_OUTPUT_FILE_H
#define ZOR_HEALTH_OUTPUT_FILE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace zorhealth {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // false with *error naming the path and the reason.
    bool Open(const std::string& path, std::string* error);
    bool Write(std::string_view bytes);
    // Flushes, closes and renames into place; false with *error.
    bool Commit(std::string* error);
    // Removes the temporary file; the destination is not touched.
    void Abandon();

    bool is_open() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string temporary_;
    bool failed_ = false;
};

// "cannot write health.html: No such file or directory": the sentence for an error.
std::string CannotWrite(const std::string& path, int errorNumber);

}  // namespace zorhealth

#endif
