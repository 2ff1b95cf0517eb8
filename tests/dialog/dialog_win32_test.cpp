// The real tag format dialog: this host loads ZORLWDV.dll, calls ZorMain with the tag
// format function on one thread and works the dialog from the test thread as a user
// would, through the dialog's own windows. Needs a display (Wine under Xvfb).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driverhost/driver.h"
#include "entry/zorlwdv.h"
#include "holnet/holnet_config.h"
#include "tests/dialog/expected_texts.h"

namespace {

// Control ids of the two combo boxes in template 102. The template test spells the same numbers
// out, so a changed id shows up there too.
constexpr int kFeederList = 1000;
constexpr int kOperationList = 1016;
using zortest::kOp01;
using zortest::kOp55;
using zortest::kOp86;
using zortest::kOperationTexts;

// One driver serves all tests: SetUpTestSuite loads it once and SetUp stops each test early when
// that load failed.
zordriverhost::Driver gHost;
bool gLoaded = false;
HMODULE gDriver = nullptr;  // the driver's own module, for its dialog template

// Runs this thread's messages until the condition holds, for at most ten seconds. The
// test thread owns the host window, so it must keep answering while it waits.
bool PumpUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        MSG msg;
        // Emptying the queue also lets messages sent from other threads reach windows of this
        // thread, which a sender on the dialog thread may be blocked on.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // Tested after the queue is empty and before the deadline, so a condition that comes true
        // in the last round still counts as met.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // With no handles this wakes on input or after 10 ms. The timeout is needed because
        // conditions such as done_ change on another thread without posting anything here.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// A top-level dialog window of the given thread with this caption.
HWND FindDialog(const char* caption, DWORD thread) {
    HWND found = nullptr;
    // Several windows can share the class and caption, so the search resumes behind each candidate
    // until one belongs to the wanted thread. Message boxes have the class #32770 as well, which
    // is why WaitForMessageBox can use this too.
    for (HWND w = FindWindowA("#32770", caption); w && !found;
         w = FindWindowExA(nullptr, w, "#32770", caption)) {
        if (GetWindowThreadProcessId(w, nullptr) == thread) {
            found = w;
        }
    }
    return found;
}

std::string WindowText(HWND w) {
    // Zeroed, so a window without text gives an empty string; longer text is cut to 255
    // characters. For a control on the dialog thread the text is fetched by a message, so that
    // thread has to be answering.
    char text[256] = {};
    GetWindowTextA(w, text, sizeof text);
    return text;
}

std::vector<std::string> ListTexts(HWND list) {
    std::vector<std::string> texts;
    const LRESULT count = SendMessageA(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        // CB_GETLBTEXT carries no buffer size, so the array must be larger than the longest entry.
        // The longest expected text has 34 characters.
        char text[128] = {};
        SendMessageA(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        texts.emplace_back(text);
    }
    return texts;
}

// Called by EnumChildWindows for each descendant window; out carries the vector of ChildTexts, and
// TRUE keeps the enumeration going.
BOOL CALLBACK CollectText(HWND child, LPARAM out) {
    reinterpret_cast<std::vector<std::string>*>(out)->push_back(WindowText(child));
    return TRUE;
}

std::vector<std::string> ChildTexts(HWND parent) {
    std::vector<std::string> texts;
    EnumChildWindows(parent, CollectText, reinterpret_cast<LPARAM>(&texts));
    return texts;
}

// One call of ZorMain with the tag format function, on a thread of its own.
class DialogCall {
  public:
    // The buffer starts as eight 'Z' bytes, so a test can tell which bytes the driver wrote. The
    // thread starts in the body, when all members are already initialised.
    explicit DialogCall(HWND owner = nullptr) {
        std::memset(destination_, 'Z', sizeof destination_);
        caller_ = std::thread([this, owner] {
            // Published before the call blocks in the dialog, because WaitForDialog finds the
            // window by this id.
            threadId_ = GetCurrentThreadId();
            result_ = gHost.TagFormat(destination_, owner);
            // Set last: whoever sees done_ as true may then read result_ and destination_, which
            // are not atomic themselves.
            done_ = true;
        });
    }
    ~DialogCall() {
        if (!done_) {
            // Leave no dialog behind for the next test.
            if (HWND d = dialog_) {
                // The same command the Cancel button sends, with a zero notification code in the
                // high word. It is posted so that this thread does not wait on the dialog's
                // handler.
                PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
            }
        }
        // Pumps before joining because closing a dialog can send messages to an owner window on
        // this thread, and a bare join would leave them unanswered.
        PumpUntil([this] { return done_.load(); });
        caller_.join();
    }

    // The dialog, once it is up with both lists filled.
    HWND WaitForDialog() {
        // Looks the window up afresh each round, since threadId_ is 0 until the thread runs and
        // the window appears later still. 22 is the number of entries in kOperationTexts.
        PumpUntil([this] {
            if (threadId_ != 0) {
                dialog_ = FindDialog("Tag Format", threadId_);
            }
            return dialog_ && IsWindowVisible(dialog_) &&
                   SendMessageA(List(kOperationList), CB_GETCOUNT, 0, 0) == 22;
        });
        return dialog_;
    }
    HWND List(int id) const { return GetDlgItem(dialog_, id); }
    // The entry counts from zero, so 2 in the feeder list is "3". Setting the selection this way
    // raises no CBN_SELCHANGE, unlike a pick by hand. Being sent, it has taken effect before a
    // later Click is posted.
    void Pick(int id, int entry) { SendMessageA(List(id), CB_SETCURSEL, entry, 0); }
    // Posted, not sent: a sent click returns only when its handling is over, and that can include
    // a message box the test itself has to close.
    void Click(int id) { PostMessageA(GetDlgItem(dialog_, id), BM_CLICK, 0, 0); }
    void Key(WPARAM key) {
        // To the control with the initial focus, OK; the dialog's loop handles the key.
        PostMessageA(GetDlgItem(dialog_, IDOK), WM_KEYDOWN, key, 1);
        // The two top bits mark a key that was down and is now released; the low word is the
        // repeat count of 1.
        PostMessageA(GetDlgItem(dialog_, IDOK), WM_KEYUP, key, 0xC0000001);
    }
    bool WaitForEnd() {
        // Result and Destination are meaningful only once this has returned true.
        return PumpUntil([this] { return done_.load(); });
    }
    HWND WaitForMessageBox() {
        HWND box = nullptr;
        PumpUntil([&] {
            // The box runs on the thread that called ZorMain, so the thread check keeps out an
            // "Error" box of some other program.
            box = FindDialog("Error", threadId_);
            return box && IsWindowVisible(box);
        });
        return box;
    }

    bool Done() const { return done_; }
    int32_t Result() const { return result_; }
    // All eight bytes, including the terminator and whatever follows it, so tests can check that
    // nothing was written behind the text.
    std::string Destination() const { return std::string(destination_, sizeof destination_); }
    HWND Dialog() const { return dialog_; }

  private:
    // Written by the driver on the calling thread, so this object must outlive that thread; the
    // destructor joins it for that reason.
    char destination_[8];
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> done_{false};
    int32_t result_ = -1;
    HWND dialog_ = nullptr;
    std::thread caller_;
};

// Saves the screen under a window as a 24-bit BMP.
bool SaveWindowShot(HWND window, const char* path) {
    RECT r;
    GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) {
        return false;
    }
    // Copies from the screen and not from the window, so whatever covers the window ends up in the
    // picture.
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    // A positive height makes the rows run bottom-up, the order a BMP file stores, so the bits can
    // be written out unchanged.
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const bool copied = BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0;
    // GDI may batch the copy; the flush makes sure the pixels are in bits before they are read
    // directly.
    GdiFlush();
    // BMP rows are padded to a multiple of 4 bytes. A width of 101 needs 303 bytes: 303 + 3 = 306,
    // and clearing the low two bits gives 304.
    const DWORD rowBytes = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
    const DWORD imageBytes = rowBytes * static_cast<DWORD>(h);
    BITMAPFILEHEADER file{};
    // The bytes "BM" in little-endian order. The pixels follow the two headers directly, as 24-bit
    // images need no colour table.
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + imageBytes;
    bool written = false;
    if (copied) {
        if (FILE* out = std::fopen(path, "wb")) {
            written = std::fwrite(&file, sizeof file, 1, out) == 1 &&
                      std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
                      std::fwrite(bits, imageBytes, 1, out) == 1;
            // fclose comes first in the expression so that it runs even after a failed write, and
            // its own failure to flush counts as well.
            written = std::fclose(out) == 0 && written;
        }
    }
    // The old bitmap goes back first, because a bitmap still selected into a device context cannot
    // be deleted.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return written;
}

class RealDialog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Xvfb runs no window manager: Wine then draws the frames itself (so that the
        // screenshot shows the caption) and waits for no manager when a window closes. Read
        // when the display driver loads, before the first window.
        HKEY key;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
            // The size of 2 counts the terminator, as REG_SZ data requires.
            RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
            RegCloseKey(key);
        }
        std::string error;
        gLoaded = gHost.Load("", &error);
        ASSERT_TRUE(gLoaded) << error;
        // Takes no reference of its own, so the handle is good only while gHost keeps the DLL
        // loaded.
        gDriver = GetModuleHandleA("ZORLWDV.dll");
        ASSERT_NE(gDriver, nullptr);
    }
    void SetUp() override {
        ASSERT_TRUE(gLoaded);
        // Restores the two settings that the ownership test changes, so that the tests do not
        // depend on their order.
        HolSetVersion(820);
        HolSetMkClientResult(0);
    }
};

// Template 102 as compiled into the DLL: a standard template, read field by field.
class TemplateReader {
  public:
    explicit TemplateReader(const uint8_t* p) : p_(p), start_(p) {}
    uint32_t Dword() {
        uint32_t v;
        // Copied bytewise because a field may sit at an address that is not aligned for its type.
        std::memcpy(&v, p_, 4);
        p_ += 4;
        return v;
    }
    uint16_t Word() {
        uint16_t v;
        std::memcpy(&v, p_, 2);
        p_ += 2;
        return v;
    }
    int16_t Short() { return static_cast<int16_t>(Word()); }
    // A name or ordinal field: "#n" for an ordinal, else the text.
    std::string NameOrOrdinal() {
        if (Word() == 0xFFFF) {
            return "#" + std::to_string(Word());
        }
        // The word was already the first character, so it is handed back to Text. An empty name is
        // a single zero word and comes out as "".
        p_ -= 2;
        return Text();
    }
    std::string Text() {
        std::string s;
        for (uint16_t c; (c = Word()) != 0;) {
            s += c < 0x80 ? static_cast<char>(c) : '?';
        }
        return s;
    }
    void AlignDword() {
        // Counts from the start of the template. At offset 30, for example, it skips two bytes to
        // reach 32.
        while ((p_ - start_) % 4 != 0) {
            ++p_;
        }
    }

  private:
    const uint8_t* p_;
    const uint8_t* start_;
};

TEST_F(RealDialog, Template102IsTheStandardTemplateWithSixControls) {
    HRSRC found = FindResourceA(gDriver, MAKEINTRESOURCEA(102), MAKEINTRESOURCEA(5));  // RT_DIALOG
    ASSERT_NE(found, nullptr);
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(gDriver, found)));
    ASSERT_NE(data, nullptr);
    // Each read moves the reader on, so the checks below must keep the exact field order of the
    // template; one dropped check would shift all that follow.
    TemplateReader t(data);
    EXPECT_EQ(t.Dword(), 0x00C000C0u);  // style; an extended template would start FFFF0001
    EXPECT_EQ(t.Dword(), 0u);           // extended style
    EXPECT_EQ(t.Word(), 6);             // controls
    EXPECT_EQ(t.Short(), 0);
    EXPECT_EQ(t.Short(), 0);
    EXPECT_EQ(t.Short(), 274);
    EXPECT_EQ(t.Short(), 127);
    EXPECT_EQ(t.NameOrOrdinal(), "");  // no menu
    EXPECT_EQ(t.NameOrOrdinal(), "");  // the platform's dialog class
    EXPECT_EQ(t.Text(), "Tag Format");
    // Point size and typeface are present only because the style has the DS_SETFONT bit, 0x40.
    EXPECT_EQ(t.Word(), 8);
    EXPECT_EQ(t.Text(), "MS Sans Serif");
    // Listed in template order, which is also the tab order. The labels share the id 0xFFFF, as
    // nothing needs to address them.
    struct Control {
        uint32_t style;
        int16_t x, y, cx, cy;
        uint16_t id;
        const char* windowClass;  // #128 button, #130 static, #133 combo box
        const char* text;
    } controls[] = {
        {0x50010001, 211, 75, 50, 14, 1, "#128", "OK"},
        {0x50010000, 211, 93, 50, 14, 2, "#128", "Cancel"},
        {0x50020000, 24, 18, 52, 19, 0xFFFF, "#130", "Feeder number:"},
        {0x50020000, 24, 38, 50, 12, 0xFFFF, "#130", "Operation type:"},
        {0x50210103, 81, 17, 22, 55, 1000, "#133", ""},
        {0x50210103, 82, 38, 123, 104, 1016, "#133", ""},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.id);
        // Each control entry starts on a 4-byte boundary, while the text before it can end on any
        // even offset.
        t.AlignDword();
        EXPECT_EQ(t.Dword(), c.style);
        EXPECT_EQ(t.Dword(), 0u);
        EXPECT_EQ(t.Short(), c.x);
        EXPECT_EQ(t.Short(), c.y);
        EXPECT_EQ(t.Short(), c.cx);
        EXPECT_EQ(t.Short(), c.cy);
        EXPECT_EQ(t.Word(), c.id);
        EXPECT_EQ(t.NameOrOrdinal(), c.windowClass);
        EXPECT_EQ(t.NameOrOrdinal(), c.text);
        EXPECT_EQ(t.Word(), 0);  // no creation data
    }
}

TEST_F(RealDialog, ListsOfferTheTextsInOrderWithNothingSelected) {
    DialogCall call;
    HWND dialog = call.WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(SendMessageA(call.List(kFeederList), CB_GETCOUNT, 0, 0), 4);
    EXPECT_EQ(ListTexts(call.List(kFeederList)), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(ListTexts(call.List(kOperationList)), kOperationTexts);
    // CB_ERR as the current selection means that no entry is selected.
    EXPECT_EQ(SendMessageA(call.List(kFeederList), CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(SendMessageA(call.List(kOperationList), CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDOK)), "OK");
    EXPECT_EQ(WindowText(GetDlgItem(dialog, IDCANCEL)), "Cancel");
    call.Click(IDCANCEL);
    ASSERT_TRUE(call.WaitForEnd());
    EXPECT_EQ(call.Result(), ZOR_NO_ADDRESS);
}

TEST_F(RealDialog, OkHandsBackTheComposedAddress) {
    // The address is the feeder digit followed by the operation's two digits: entry 2 is "3" and
    // entry 11 starts with "55", giving "355". The four 'Z' after the terminator show that the
    // rest of the buffer stays as it was.
    struct Case {
        int feeder;
        int operation;
        bool enterKey;
        const char* destination;
    } cases[] = {
        {2, kOp55, false, "355\0ZZZZ"},
        {0, kOp01, true, "101\0ZZZZ"},
        {3, kOp86, false, "486\0ZZZZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        DialogCall call;
        HWND dialog = call.WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        call.Pick(kFeederList, c.feeder);
        call.Pick(kOperationList, c.operation);
        if (c.feeder == 2) {
            // Kept with the test output so that a person can look at the dialog.
            RedrawWindow(dialog, nullptr, nullptr,
                         RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
            EXPECT_TRUE(SaveWindowShot(dialog, "tag_format.bmp"));
        }
        if (c.enterKey) {
            call.Key(VK_RETURN);
        } else {
            call.Click(IDOK);
        }
        ASSERT_TRUE(call.WaitForEnd());
        EXPECT_EQ(call.Result(), ZOR_OK);
        // The explicit length of 8 keeps the bytes behind the embedded terminator in the
        // comparison.
        EXPECT_EQ(call.Destination(), std::string(c.destination, 8));
    }
}

TEST_F(RealDialog, OkWithAListUnpickedShowsMissingValueAndTheDialogStays) {
    struct Case {
        const char* name;
        bool feeder;
        bool operation;
    } cases[] = {
        {"nothing", false, false}, {"feeder only", true, false}, {"operation only", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogCall call;
        HWND dialog = call.WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        if (c.feeder) {
            call.Pick(kFeederList, 2);
        }
        if (c.operation) {
            call.Pick(kOperationList, kOp55);
        }
        call.Click(IDOK);
        HWND box = call.WaitForMessageBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
        // The message is the text of a child control of the box, next to the button's own text.
        const std::vector<std::string> texts = ChildTexts(box);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "missing value!"), texts.end());
        EXPECT_FALSE(IsWindowEnabled(dialog));  // modal over the dialog
        PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        // The dialog stays disabled until the box has ended, so the test waits for that before
        // working the dialog again.
        ASSERT_TRUE(PumpUntil([&] { return !IsWindow(box); }));
        // Still open, with what was picked.
        EXPECT_FALSE(call.Done());
        EXPECT_TRUE(IsWindow(dialog));
        EXPECT_EQ(SendMessageA(call.List(kFeederList), CB_GETCURSEL, 0, 0), c.feeder ? 2 : CB_ERR);
        EXPECT_EQ(SendMessageA(call.List(kOperationList), CB_GETCURSEL, 0, 0),
                  c.operation ? kOp55 : CB_ERR);
        // Completes the same dialog, which shows that the error left it fully usable.
        call.Pick(kFeederList, 2);
        call.Pick(kOperationList, kOp55);
        call.Click(IDOK);
        ASSERT_TRUE(call.WaitForEnd());
        EXPECT_EQ(call.Result(), ZOR_OK);
        EXPECT_EQ(call.Destination(), std::string("355\0ZZZZ", 8));
    }
}

TEST_F(RealDialog, CancelAndEscapeLeaveTheDestinationUntouched) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        DialogCall call;
        ASSERT_NE(call.WaitForDialog(), nullptr);
        // Both lists are picked, so a written destination would have been possible; only the way
        // of closing keeps it untouched.
        call.Pick(kFeederList, 2);
        call.Pick(kOperationList, kOp55);
        if (escape) {
            call.Key(VK_ESCAPE);
        } else {
            call.Click(IDCANCEL);
        }
        ASSERT_TRUE(call.WaitForEnd());
        EXPECT_EQ(call.Result(), ZOR_NO_ADDRESS);
        EXPECT_EQ(call.Destination(), "ZZZZZZZZ");
    }
}

TEST_F(RealDialog, TheHostWindowOwnsTheDialogFromVersion820) {
    // Created on the test thread, which must therefore pump while the dialog opens and closes.
    HWND host = CreateWindowExA(0, "STATIC", "host", WS_OVERLAPPEDWINDOW, 400, 300, 200, 100,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    // 819 is just below the limit and 820 is on it. The last case has a high enough version but a
    // nonzero client result, and the dialog then gets no owner.
    struct Case {
        uint16_t version;
        uint16_t mkClientResult;
        bool owned;
    } cases[] = {{819, 0, false}, {820, 0, true}, {900, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << "/" << c.mkClientResult);
        HolSetVersion(c.version);
        HolSetMkClientResult(c.mkClientResult);
        DialogCall call(host);
        HWND dialog = call.WaitForDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(GetWindow(dialog, GW_OWNER), c.owned ? host : nullptr);
        EXPECT_EQ(IsWindowEnabled(host) != 0, !c.owned);  // a modal dialog disables its owner
        EXPECT_EQ(HolClientCount(), 0);                   // the client is gone before the dialog
        call.Click(IDCANCEL);
        ASSERT_TRUE(call.WaitForEnd());
        EXPECT_TRUE(IsWindowEnabled(host));
    }
    // Must happen on the thread that created the window, and after the loop, when no dialog is
    // owned by it any more.
    DestroyWindow(host);
}

TEST_F(RealDialog, ACallWhileTheDialogIsOpenReturns53AtOnce) {
    DialogCall call;
    ASSERT_NE(call.WaitForDialog(), nullptr);
    char destination[8];
    std::memset(destination, 'Z', sizeof destination);
    // Called straight from the test thread without pumping, since it has to return without opening
    // a dialog. The result is the same as for a cancelled dialog.
    EXPECT_EQ(gHost.TagFormat(destination), ZOR_NO_ADDRESS);
    EXPECT_EQ(std::string(destination, 8), "ZZZZZZZZ");
    // The refused call must not have disturbed the open dialog, which still delivers its own
    // address.
    call.Pick(kFeederList, 0);
    call.Pick(kOperationList, kOp01);
    call.Click(IDOK);
    ASSERT_TRUE(call.WaitForEnd());
    EXPECT_EQ(call.Destination(), std::string("101\0ZZZZ", 8));
    // And the next call shows a dialog again.
    DialogCall next;
    ASSERT_NE(next.WaitForDialog(), nullptr);
    next.Click(IDCANCEL);
    ASSERT_TRUE(next.WaitForEnd());
    EXPECT_EQ(next.Result(), ZOR_NO_ADDRESS);
}

}  // namespace
