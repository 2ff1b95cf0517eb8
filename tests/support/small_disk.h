// A small file system of its own for a test that needs a full disk: a tmpfs of a few
// pages mounted on a new folder, unmounted and removed at the end. Mounting needs root
// (CI runs as root); elsewhere, and in the Win32 build, Ready() is false and Why() says
// why, for the test's skip message.
#ifndef ZOR_TESTS_SUPPORT_SMALL_DISK_H
#define ZOR_TESTS_SUPPORT_SMALL_DISK_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace zortest {

class SmallDisk {
  public:
    explicit SmallDisk(size_t bytes) {
#if defined(_WIN32)
        (void)bytes;
        why_ = "a full disk needs a small tmpfs, which the Win32 build cannot mount under Wine";
#else
        if (geteuid() != 0) {
            why_ = "a full disk needs a small tmpfs, and mounting one needs root (CI runs as root)";
            return;
        }
        char folder[] = "zor_small_disk_XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            why_ = std::string("cannot make a folder to mount on: ") + std::strerror(errno);
            return;
        }
        folder_ = folder;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (mount("tmpfs", folder, "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            rmdir(folder);
            folder_.clear();
            return;
        }
        ready_ = true;
#endif
    }
    ~SmallDisk() {
#if !defined(_WIN32)
        if (ready_) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
        if (!folder_.empty()) {
            rmdir(folder_.c_str());
        }
#endif
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Ready() const {
        return ready_;
    }
    const std::string& Why() const {
        return why_;
    }
    std::string Path(const std::string& name) const {
        return folder_ + "/" + name;
    }
    // Fills what is left with a file of its own.
    void Fill() const {
        if (std::FILE* f = std::fopen(Path("filler").c_str(), "wb")) {
            const char block[512] = {};
            while (std::fwrite(block, 1, sizeof block, f) == sizeof block && std::fflush(f) == 0) {
            }
            std::fclose(f);
        }
    }

  private:
    bool ready_ = false;
    std::string folder_;
    std::string why_;
};

}  // namespace zortest

#endif
