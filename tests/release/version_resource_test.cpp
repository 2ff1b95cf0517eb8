// The version resource of each Win32 product and of the host library stand-in, read back
// the way Windows shows a file's properties (GetFileVersionInfo), against the project
// version the build was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string ProgramDirectory() {
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string path(buf, n);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

struct Product {
    const char* file;
    const char* internalName;
    DWORD fileType;
    const char* describedAs;  // a part of the file description
};

std::string StringValue(const std::vector<char>& info, const char* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(info.data(), key.c_str(), &value, &length) || length == 0) {
        return "(missing)";
    }
    return std::string(static_cast<const char*>(value));
}

TEST(VersionResourceTest, EachProductCarriesTheProjectVersion) {
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(ZOR_VERSION, "%u.%u.%u", &major, &minor, &patch), 3) << ZOR_VERSION;
    const Product products[] = {
        {"ZORLWDV.dll", "ZORLWDV", VFT_DLL, "driver"},
        {"zorlw.exe", "zorlw", VFT_APP, "zorlw:"},
        {"zorsim.exe", "zorsim", VFT_APP, "zorsim:"},
        // The host library stand-in: named for what it is, so that no one takes it for a
        // host's own HOLNET.dll.
        {"HOLNET.dll", "HOLNET", VFT_DLL, "Stand-in for the host library"},
    };
    for (const Product& p : products) {
        SCOPED_TRACE(p.file);
        const std::string path = ProgramDirectory() + p.file;
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource in " << path << " (" << GetLastError() << ")";
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_GE(length, sizeof *fixed);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
        EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
        EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
        EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
        EXPECT_EQ(fixed->dwFileType, p.fileType);

        EXPECT_EQ(StringValue(info, "FileVersion"), ZOR_VERSION);
        EXPECT_EQ(StringValue(info, "ProductVersion"), ZOR_VERSION);
        EXPECT_EQ(StringValue(info, "ProductName"), "ZORLWDV");
        EXPECT_EQ(StringValue(info, "OriginalFilename"), p.file);
        EXPECT_EQ(StringValue(info, "InternalName"), p.internalName);
        EXPECT_NE(StringValue(info, "FileDescription").find(p.describedAs), std::string::npos)
            << StringValue(info, "FileDescription");
        EXPECT_EQ(StringValue(info, "LegalCopyright").rfind("Copyright (C) ", 0), 0u);
    }
}

}  // namespace
