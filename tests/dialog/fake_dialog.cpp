/*
 * Plays a scripted user against zor::TagFormatProc without any real window. The service table's
 * RunDialog sends the init message, then carries out the script step by step on the caller's
 * thread until the procedure ends the dialog, and returns the result given there. Along the way
 * the services record what the code under test did, for the tests to check. The services are plain
 * functions, so they reach the active FakeDialog through gCurrent, which allows one such object at
 * a time.
 */
#include "tests/dialog/fake_dialog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dialog/tag_format.h"
#include "tests/support/recording_host.h"

namespace zortest {

// Only changes the selection when played; the procedure gets no message about it.
DialogStep Pick(int32_t listId, int entry) {
    DialogStep s;
    s.kind = DialogStep::kPick;
    s.listId = listId;
    s.entry = entry;
    return s;
}

DialogStep Press(int32_t id, uint16_t notification) {
    // Packs the words as WM_COMMAND does, the id low and the notification high: id 1000 with
    // notification 1 gives 0x103E8.
    return Send(zor::kMsgCommand, static_cast<uintptr_t>(id) | (uintptr_t{notification} << 16));
}

DialogStep Send(uint32_t message, uintptr_t wParam) {
    DialogStep s;
    s.kind = DialogStep::kSend;
    s.message = message;
    s.wParam = wParam;
    return s;
}

// Runs test code while the dialog counts as open, for instance a second call that must be refused.
DialogStep During(std::function<void()> run) {
    DialogStep s;
    s.kind = DialogStep::kRun;
    s.run = std::move(run);
    return s;
}

namespace {
FakeDialog* gCurrent = nullptr;
}

struct FakeAccess {
    static FakeDialog& Of(void* dialog) {
        // The handle given to the procedure is the FakeDialog's own address, so it can be compared
        // and cast back here.
        EXPECT_EQ(dialog, gCurrent) << "a service was called with a foreign dialog handle";
        return *static_cast<FakeDialog*>(dialog);
    }

    static int Selected(FakeDialog& f, int32_t listId) {
        for (auto& [id, entry] : f.selection_) {
            if (id == listId) {
                return entry;
            }
        }
        // No selection, the counterpart of CB_ERR in a real combo box.
        return -1;
    }

    static void Select(FakeDialog& f, int32_t listId, int entry) {
        // Overwrites an earlier pick, so a list has at most one selection.
        for (auto& [id, e] : f.selection_) {
            if (id == listId) {
                e = entry;
                return;
            }
        }
        f.selection_.emplace_back(listId, entry);
    }

    static intptr_t Proc(FakeDialog& f, uint32_t message, uintptr_t wParam) {
        const intptr_t r = zor::TagFormatProc(f.services(), &f, message, wParam, 0);
        f.procResults.push_back(r);
        return r;
    }

    static void* OwnModule() { return gCurrent->module; }
    static uint32_t CurrentThreadId() { return gCurrent->threadId; }

    static intptr_t RunDialog(void* module, int32_t templateId, void* owner) {
        FakeDialog& f = *gCurrent;
        // Recorded before the failure check, so failed attempts are listed too. The count of host
        // calls so far lets a test tell which came before the dialog.
        f.shown.push_back({module, templateId, owner, HostCalls().size()});
        if (f.failToShow) {
            return f.failResult;
        }
        // Tests and sets in one step, so of two threads only one gets in. The refused one leaves
        // open_ alone, as it belongs to the first.
        if (f.open_.exchange(true)) {
            ADD_FAILURE() << "a second dialog was shown while one was open";
            return -1;
        }
        const intptr_t result = Play(f);
        f.open_ = false;
        return result;
    }

    static intptr_t Play(FakeDialog& f) {
        f.ended_ = false;
        // Comes before the script, as the procedure has its chance to fill the lists here.
        Proc(f, zor::kMsgInitDialog, 0);
        for (const DialogStep& step : f.script_) {
            // A script must end exactly with the step that closes the dialog; leftover steps fail
            // here and a script that is too short fails below.
            if (f.ended_) {
                ADD_FAILURE() << "steps left after the dialog ended";
                break;
            }
            switch (step.kind) {
                case DialogStep::kPick:
                    Select(f, step.listId, step.entry);
                    break;
                case DialogStep::kSend:
                    Proc(f, step.message, step.wParam);
                    break;
                case DialogStep::kRun:
                    step.run();
                    break;
            }
        }
        if (!f.ended_) {
            ADD_FAILURE() << "the script ran out with the dialog still open";
            return -1;
        }
        return f.endResult_;
    }

    static void AddListEntry(void* dialog, int32_t listId, const char* text) {
        Of(dialog).added.emplace_back(listId, text);
    }

    static int32_t ReadListText(void* dialog, int32_t listId, char* buffer, int32_t limit) {
        FakeDialog& f = Of(dialog);
        const std::vector<std::string> entries = f.Entries(listId);
        const int entry = Selected(f, listId);
        // No selection, or one outside the list, reads as empty text.
        std::string text =
            entry >= 0 && entry < static_cast<int>(entries.size()) ? entries[entry] : "";
        int32_t copied = 0;
        if (limit > 0) {
            // The limit includes the terminator: with a limit of 4, "55 - Read output status"
            // gives "55 " and a result of 3. A limit of 0 or less leaves the buffer alone.
            copied = static_cast<int32_t>(std::min<size_t>(text.size(), limit - 1));
            std::memcpy(buffer, text.data(), copied);
            buffer[copied] = '\0';
        }
        f.reads.push_back({listId, buffer, limit, copied});
        return copied;
    }

    static void ShowMessage(void* dialog, const char* text, const char* caption) {
        // Returns at once, as if the user had closed the box immediately.
        Of(dialog).messages.push_back({dialog, text, caption});
    }

    static void EndDialog(void* dialog, intptr_t result) {
        FakeDialog& f = Of(dialog);
        EXPECT_FALSE(f.ended_) << "the dialog was ended twice";
        f.ends.push_back(result);
        // Only marks the end; the current step still finishes, and Play then stops.
        f.ended_ = true;
        f.endResult_ = result;
    }
};

namespace {
// Filled by position, so the order must match the members of DialogServices.
constexpr zor::DialogServices kFakeServices = {
    FakeAccess::OwnModule,    FakeAccess::CurrentThreadId, FakeAccess::RunDialog,
    FakeAccess::AddListEntry, FakeAccess::ReadListText,    FakeAccess::ShowMessage,
    FakeAccess::EndDialog,
};
}  // namespace

FakeDialog::FakeDialog(std::vector<DialogStep> script) : script_(std::move(script)) {
    EXPECT_EQ(gCurrent, nullptr) << "one fake dialog at a time";
    // Registers this object for the services; the destructor clears the entry so that the next
    // test can create its own.
    gCurrent = this;
}

FakeDialog::~FakeDialog() {
    gCurrent = nullptr;
}

const zor::DialogServices& FakeDialog::services() const {
    return kFakeServices;
}

std::vector<std::string> FakeDialog::Entries(int32_t listId) const {
    std::vector<std::string> out;
    // Keeps the order in which the entries were added, so an index here matches the one given to
    // Pick.
    for (const auto& [id, text] : added) {
        if (id == listId) {
            out.push_back(text);
        }
    }
    return out;
}

}  // namespace zortest
