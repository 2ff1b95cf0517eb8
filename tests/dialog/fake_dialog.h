// A scripted stand-in for the dialog services: it plays a user who picks entries and
// presses buttons while the dialog is open, and records every service call.
#ifndef ZOR_TESTS_DIALOG_FAKE_DIALOG_H
#define ZOR_TESTS_DIALOG_FAKE_DIALOG_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dialog/dialog_services.h"

namespace zortest {

struct DialogStep {
    enum Kind { kPick, kSend, kRun } kind = kPick;
    int32_t listId = 0;
    int entry = -1;  // kPick: the entry to select, -1 for none
    uint32_t message = 0;
    uintptr_t wParam = 0;
    std::function<void()> run;  // kRun: code run inside the dialog's message loop
};

DialogStep Pick(int32_t listId, int entry);
// A button press: WM_COMMAND with the id and a notification code in the high half.
DialogStep Press(int32_t id, uint16_t notification = 0);
DialogStep Send(uint32_t message, uintptr_t wParam = 0);
DialogStep During(std::function<void()> run);

class FakeDialog {
  public:
    // The fake serves calls made while it exists; one at a time.
    explicit FakeDialog(std::vector<DialogStep> script);
    ~FakeDialog();
    FakeDialog(const FakeDialog&) = delete;
    FakeDialog& operator=(const FakeDialog&) = delete;

    const zor::DialogServices& services() const;
    void* handle() { return this; }

    // Settings.
    uint32_t threadId = 5;
    void* module = reinterpret_cast<void*>(0x5A5A0000);
    bool failToShow = false;  // runDialog answers `failResult` without a dialog
    intptr_t failResult = -1;

    // Record.
    struct Shown {
        void* module;
        int32_t templateId;
        void* owner;
        size_t hostCallsBefore;  // host-library calls made before the dialog was shown
    };
    std::vector<Shown> shown;
    std::vector<std::pair<int32_t, std::string>> added;
    struct Read {
        int32_t listId;
        const char* buffer;
        int32_t limit;
        int32_t copied;
    };
    std::vector<Read> reads;
    struct Message {
        void* dialog;
        std::string text;
        std::string caption;
    };
    std::vector<Message> messages;
    std::vector<intptr_t> ends;
    std::vector<intptr_t> procResults;  // what the procedure returned, message by message

    // Entries of a list, as added.
    std::vector<std::string> Entries(int32_t listId) const;

  private:
    friend struct FakeAccess;
    std::vector<DialogStep> script_;
    std::vector<std::pair<int32_t, int>> selection_;
    std::atomic<bool> open_{false};
    bool ended_ = false;
    intptr_t endResult_ = 0;
};

}  // namespace zortest

#endif
