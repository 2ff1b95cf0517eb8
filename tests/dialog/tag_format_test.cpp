// TagFormat and its dialog procedure against the scripted fake of the window services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialog/tag_format.h"
#include "entry/slots.h"
#include "tests/dialog/expected_texts.h"
#include "tests/dialog/fake_dialog.h"
#include "tests/support/recording_host.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A result no call returns: what a slot result holds before its call has run.
constexpr auto kNotRun = static_cast<zor::HostResult>(-1);

using zor::kFeederList;
using zor::kIdCancel;
using zor::kIdOk;
using zor::kOperationList;
using zortest::During;
using zortest::FakeDialog;
using zortest::Pick;
using zortest::Press;
using zortest::Send;

using zortest::kOp01;
using zortest::kOp55;
using zortest::kOp86;
using zortest::kOperationTexts;
// Tests compare this address and never dereference it. It is non-null, so a dialog shown with the
// host's owner window can be told from one shown without.
void* const kHostWindow = reinterpret_cast<void*>(0x00C0FFEE);

// The host's destination: eight bytes, of which the dialog may write the first four.
struct Call {
    char destination[8];
    DialogBlock block;
    RequestBlock request;

    // Every byte starts as 0x5A, the letter 'Z', which is neither a digit nor the terminating
    // zero, so writing an address is bound to show. The three members are chained: the request
    // points at the block and the block at the destination.
    Call() {
        std::memset(destination, 0x5A, sizeof destination);
        block.destination = destination;
        block.ownerWindow = kHostWindow;
        request = RequestBlock{nullptr, ZOR_FN_TAG_FORMAT, {}, &block};
    }
    // A copy's request and block would still point into the source object. Deleting the copy
    // constructor also suppresses the move, so a Call stays where it was built.
    Call(const Call&) = delete;
    bool Untouched() const {
        for (char c : destination) {
            if (c != 0x5A) {
                return false;
            }
        }
        return true;
    }
    // The explicit length keeps the zero in the fourth byte. Expected values are therefore built
    // as std::string("355", 4), which takes in the literal's own terminator.
    std::string Written() const { return std::string(destination, 4); }
    bool TailUntouched() const { return std::string(destination + 4, 4) == "ZZZZ"; }
};

// The scripted steps run inside this call, so the fake's records are complete once it returns.
zor::HostResult Show(FakeDialog& fake, Call& call) {
    return zor::TagFormatWith(fake.services(), &call.request);
}

class TagFormatTest : public ::testing::Test {
  protected:
    // Host calls and logs are recorded outside the fixture and would otherwise carry over from one
    // test to the next.
    void SetUp() override { zortest::ResetHost(); }
};

TEST_F(TagFormatTest, ListsGetTheFeederAndOperationTextsInOrder) {
    FakeDialog fake({Press(kIdCancel)});
    Call call;
    EXPECT_EQ(Show(fake, call), zor::HostResult::kNoAddress);
    EXPECT_EQ(fake.Entries(kFeederList), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(fake.Entries(kOperationList), kOperationTexts);
    // The feeder list is filled first, and nothing else is added.
    ASSERT_EQ(fake.added.size(), 26u);
    // The border between the lists: entries 0 to 3 are the four feeders, and the 22 operations
    // take 4 to 25, which gives the 26 above.
    EXPECT_EQ(fake.added[3].first, kFeederList);
    EXPECT_EQ(fake.added[4].first, kOperationList);
    ASSERT_EQ(fake.shown.size(), 1u);
    EXPECT_EQ(fake.shown[0].templateId, 102);
    EXPECT_EQ(fake.shown[0].module, fake.module);
    // WM_INITDIALOG answers 1, leaving the focus to the platform; Cancel answers 1.
    EXPECT_EQ(fake.procResults, (std::vector<intptr_t>{1, 1}));
}

// Picks are zero-based, so feeder entry 2 is the text "3". The address is that digit followed by
// the two-digit number that opens the operation text: "3" and "55 - ..." give "355".
TEST_F(TagFormatTest, OkComposesTheAddressFromBothPicks) {
    struct Case {
        int feeder;
        int operation;
        const char* address;
    } cases[] = {{2, kOp55, "355"}, {0, kOp01, "101"}, {3, kOp86, "486"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        FakeDialog fake(
            {Pick(kFeederList, c.feeder), Pick(kOperationList, c.operation), Press(kIdOk)});
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kOk);
        EXPECT_EQ(call.Written(), std::string(c.address, 4));  // with the terminating zero
        EXPECT_TRUE(call.TailUntouched());
        // A single element also proves that the dialog was ended once and not again on the way
        // out.
        EXPECT_EQ(fake.ends, std::vector<intptr_t>{kIdOk});
        EXPECT_TRUE(fake.messages.empty());
        EXPECT_EQ(fake.procResults, (std::vector<intptr_t>{1, 1}));
        // The operation text is read over the feeder text's zero, both with the limit 50.
        ASSERT_EQ(fake.reads.size(), 2u);
        EXPECT_EQ(fake.reads[0].listId, kFeederList);
        EXPECT_EQ(fake.reads[1].listId, kOperationList);
        // With feeder "3" the buffer holds '3' and a zero. Reading the operation text one byte
        // further on replaces that zero, so the buffer runs on as "355 - ..." and its first three
        // characters are the address.
        EXPECT_EQ(fake.reads[1].buffer, fake.reads[0].buffer + 1);
        EXPECT_EQ(fake.reads[0].limit, 50);
        EXPECT_EQ(fake.reads[1].limit, 50);
    }
}

TEST_F(TagFormatTest, OkWithAListUnpickedShowsMissingValueAndKeepsTheDialogOpen) {
    struct Case {
        const char* name;
        std::vector<zortest::DialogStep> before;  // picks before the first OK
        std::vector<zortest::DialogStep> after;   // the missing picks
    };
    const Case cases[] = {
        {"nothing picked", {}, {Pick(kFeederList, 2), Pick(kOperationList, kOp55)}},
        {"only the feeder", {Pick(kFeederList, 2)}, {Pick(kOperationList, kOp55)}},
        {"only the operation", {Pick(kOperationList, kOp55)}, {Pick(kFeederList, 2)}},
    };
    // Each script presses OK twice, and the first press must be refused. The pick made before it
    // has to survive the refusal, because only the missing one is added before the second press.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<zortest::DialogStep> script = c.before;
        script.push_back(Press(kIdOk));
        script.insert(script.end(), c.after.begin(), c.after.end());
        script.push_back(Press(kIdOk));
        FakeDialog fake(script);
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kOk);
        EXPECT_EQ(call.Written(), std::string("355", 4));
        ASSERT_EQ(fake.messages.size(), 1u);
        EXPECT_EQ(fake.messages[0].text, "missing value!");
        EXPECT_EQ(fake.messages[0].caption, "Error");
        // The message belongs to the open dialog, not to the host's window.
        EXPECT_EQ(fake.messages[0].dialog, fake.handle());
        // The refused OK returned 0 and did not end the dialog; both lists were read.
        EXPECT_EQ(fake.ends, std::vector<intptr_t>{kIdOk});
        // Two reads for each OK. The operation list is read even when the feeder has no pick, so
        // the refusal comes after both reads.
        ASSERT_EQ(fake.reads.size(), 4u);
        EXPECT_EQ(fake.reads[1].listId, kOperationList);
        // Initialisation, refused OK, accepted OK. Picks add no result, since they change the
        // selection without sending the procedure a message.
        EXPECT_EQ(fake.procResults, (std::vector<intptr_t>{1, 0, 1}));
    }
}

TEST_F(TagFormatTest, CancelAndEscapeLeaveTheDestinationUntouched) {
    // Escape reaches the procedure as the command IDCANCEL, as the Cancel button does.
    for (uint16_t notification : {uint16_t{0}, uint16_t{1}}) {
        SCOPED_TRACE(notification);
        // Both lists are picked first, so an address could be composed. The untouched destination
        // then shows that Cancel discards valid picks, and the empty read record that it doesn't
        // even fetch them.
        FakeDialog fake(
            {Pick(kFeederList, 2), Pick(kOperationList, kOp55), Press(kIdCancel, notification)});
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kNoAddress);
        EXPECT_TRUE(call.Untouched());
        EXPECT_EQ(fake.ends, std::vector<intptr_t>{kIdCancel});
        EXPECT_TRUE(fake.reads.empty());
        EXPECT_EQ(fake.procResults, (std::vector<intptr_t>{1, 1}));
    }
}

TEST_F(TagFormatTest, OnlyOkAndCancelAreHandledAndTheNotificationCodeIsIgnored) {
    // The values of WM_PAINT and WM_CLOSE.
    constexpr uint32_t kPaint = 0x000F, kClose = 0x0010;
    FakeDialog fake({Pick(kFeederList, 0), Pick(kOperationList, kOp01),
                     Press(kFeederList, 1),  // CBN_SELCHANGE
                     Press(3), Send(kPaint), Send(kClose), Press(kIdOk, 1)});
    Call call;
    EXPECT_EQ(Show(fake, call), zor::HostResult::kOk);
    EXPECT_EQ(call.Written(), std::string("101", 4));
    // The first 1 is initialisation, the four zeros are the selection change, the unknown id 3,
    // the paint and the close, and the last 1 is OK. The close message leaves the dialog open, or
    // the OK after it could not deliver "101".
    EXPECT_EQ(fake.procResults, (std::vector<intptr_t>{1, 0, 0, 0, 0, 1}));
}

TEST_F(TagFormatTest, ADialogThatCannotBeShownDeliversNoAddress) {
    // Windows' modal dialog call can report failure with either value, so both must count as no
    // address. The script is empty because no dialog runs.
    for (intptr_t failure : {intptr_t{-1}, intptr_t{0}}) {
        SCOPED_TRACE(failure);
        FakeDialog fake({});
        fake.failToShow = true;
        fake.failResult = failure;
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kNoAddress);
        EXPECT_TRUE(call.Untouched());
    }
}

TEST_F(TagFormatTest, HostVersionDecidesTheOwnerAndTheClientCallsComeFirst) {
    const std::vector<std::string> all = {"HolMkClient(ZorQk7Tm05,1,0,id=32)",
                                          "HolGetHolnetVer(65,ver=0)", "HolRmClient(65)"};
    struct Case {
        uint16_t mkClientResult;
        uint16_t version;
        void* owner;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 819, nullptr, all},        {0, 820, kHostWindow, all},
        {0, 0xFFFF, kHostWindow, all},  // compared as unsigned
        {3, 820, nullptr, {all[0]}},    // no client: no version, no owner
        {1, 900, nullptr, {all[0]}},
    };
    // The version threshold lies between 819 and 820. 0xFFFF would be -1 in a signed 16-bit
    // comparison and would lose the owner. A nonzero client result stops the sequence after the
    // first call, so even version 900 gives no owner.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mkClientResult << "/" << c.version);
        // SetUp runs once for the whole test, so each case needs its own reset for the call list
        // to hold that case alone.
        zortest::ResetHost();
        // The values answer the host calls in order: the creation result, the client number and
        // the version. 0x41 comes back as the 65 in the later two calls.
        zortest::SetHostScript({c.mkClientResult, 0x41, c.version});
        FakeDialog fake({Press(kIdCancel)});
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kNoAddress);
        ASSERT_EQ(fake.shown.size(), 1u);
        EXPECT_EQ(fake.shown[0].owner, c.owner);
        EXPECT_EQ(zortest::HostCalls(), c.calls);
        // Equality means the client has already been removed when the dialog appears, so none is
        // held while the user decides.
        EXPECT_EQ(fake.shown[0].hostCallsBefore, c.calls.size());
        // A failed client creation is tolerated silently: the dialog still opens and nothing is
        // logged.
        EXPECT_TRUE(zortest::Logs().empty());
    }
}

TEST_F(TagFormatTest, ClientNameCarriesTheThreadIdAsSignedDecimal) {
    struct Case {
        uint32_t threadId;
        const char* name;
    } cases[] = {{5, "ZorQk7Tm05"},
                 {0, "ZorQk7Tm00"},
                 {1234, "ZorQk7Tm1234"},
                 {0xFFFFFFFFu, "ZorQk7Tm-1"},
                 {0x80000000u, "ZorQk7Tm-2147483648"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zortest::ResetHost();
        FakeDialog fake({Press(kIdCancel)});
        // The name is built during the call, so the id must be set before Show. 0xFFFFFFFF reads
        // as -1 when signed, and 0x80000000 gives the longest number, 11 characters with its sign.
        fake.threadId = c.threadId;
        Call call;
        Show(fake, call);
        ASSERT_FALSE(zortest::HostCalls().empty());
        EXPECT_EQ(zortest::HostCalls()[0], "HolMkClient(" + std::string(c.name) + ",1,0,id=32)");
    }
}

TEST_F(TagFormatTest, ACallWhileTheDialogIsOpenReturns53AtOnce) {
    Call reentered, fromThread;
    zor::HostResult reenteredResult = kNotRun, threadResult = kNotRun;
    size_t hostCalls = 0, reads = 0;
    // A refused OK has filled the text buffer; the refused calls must leave it alone.
    FakeDialog fake({Pick(kFeederList, 3), Press(kIdOk), During([&] {
                         // Counts taken before the refused calls, so that the checks at the end
                         // can show they reached neither the host nor the lists.
                         hostCalls = zortest::HostCalls().size();
                         reads = fake.reads.size();
                         reenteredResult = zor::TagFormatWith(fake.services(), &reentered.request);
                         std::thread other([&] {
                             threadResult =
                                 zor::TagFormatWith(fake.services(), &fromThread.request);
                         });
                         // Joining while the dialog is open requires the second thread to be
                         // refused at once. If it waited for the dialog to close, neither thread
                         // could go on.
                         other.join();
                     }),
                     Pick(kOperationList, kOp86), Press(kIdOk)});
    Call call;
    EXPECT_EQ(Show(fake, call), zor::HostResult::kOk);
    EXPECT_EQ(call.Written(), std::string("486", 4));
    EXPECT_EQ(reenteredResult, zor::HostResult::kNoAddress);
    EXPECT_EQ(threadResult, zor::HostResult::kNoAddress);
    EXPECT_TRUE(reentered.Untouched());
    EXPECT_TRUE(fromThread.Untouched());
    EXPECT_EQ(fake.shown.size(), 1u);
    EXPECT_EQ(zortest::HostCalls().size(), hostCalls);
    // The two extra reads belong to the final OK of the outer call.
    EXPECT_EQ(fake.reads.size(), reads + 2);
}

TEST_F(TagFormatTest, OfCallsArrivingTogetherExactlyOneShowsTheDialog) {
    constexpr int kCallers = 8;
    std::latch start(kCallers);
    std::mutex lock;
    std::condition_variable changed;
    int refused = 0;
    // The dialog stays open until every other caller has been turned away.
    FakeDialog fake({During([&] {
                         std::unique_lock l(lock);
                         // The wait releases the lock so that refused callers can count
                         // themselves. The time limit turns a missing refusal into a failed count
                         // below instead of a hang. Closing earlier would let a late caller open a
                         // second dialog.
                         changed.wait_for(l, std::chrono::seconds(30),
                                          [&] { return refused == kCallers - 1; });
                     }),
                     Pick(kFeederList, 0), Pick(kOperationList, kOp01), Press(kIdOk)});
    // Sized at construction because Call can be neither copied nor moved, which also keeps the
    // request addresses fixed for the threads.
    std::vector<Call> calls(kCallers);
    std::vector<zor::HostResult> results(kCallers, kNotRun);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own element, so the results need no lock. The shared
            // count does.
            results[i] = zor::TagFormatWith(fake.services(), &calls[i].request);
            if (results[i] == zor::HostResult::kNoAddress) {
                std::lock_guard l(lock);
                ++refused;
                changed.notify_all();
            }
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(refused, kCallers - 1);
    EXPECT_EQ(fake.shown.size(), 1u);
    for (int i = 0; i < kCallers; ++i) {
        if (results[i] == zor::HostResult::kOk) {
            EXPECT_EQ(calls[i].Written(), std::string("101", 4));
        } else {
            EXPECT_EQ(results[i], zor::HostResult::kNoAddress);
            EXPECT_TRUE(calls[i].Untouched());
        }
    }
}

// The dialog can end by OK, by Cancel or by failing to open, and each way must free it for the
// next call. The blocks destroy one fake before the next is built, as only one may exist at a
// time.
TEST_F(TagFormatTest, ADialogOpensAgainAfterThePreviousOneClosed) {
    {
        FakeDialog fake({Pick(kFeederList, 2), Pick(kOperationList, kOp55), Press(kIdOk)});
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kOk);
        EXPECT_EQ(call.Written(), std::string("355", 4));
    }
    {
        FakeDialog fake({Press(kIdCancel)});
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kNoAddress);
        EXPECT_EQ(fake.shown.size(), 1u);
    }
    {
        FakeDialog fake({});
        fake.failToShow = true;
        Call call;
        EXPECT_EQ(Show(fake, call), zor::HostResult::kNoAddress);
    }
    FakeDialog fake({Pick(kFeederList, 0), Pick(kOperationList, kOp01), Press(kIdOk)});
    Call call;
    EXPECT_EQ(Show(fake, call), zor::HostResult::kOk);
    EXPECT_EQ(call.Written(), std::string("101", 4));
    // Four calls with three host calls each, with no reset in between. The call whose dialog
    // failed to open counts too, because the host is asked first.
    EXPECT_EQ(zortest::HostCalls().size(), 4u * 3u);
}

#if !defined(_WIN32)
// The real terminal form, in a child that has left its controlling terminal.
TEST_F(TagFormatTest, WithoutATerminalNoFormIsShown) {
    // A failed expectation in the child would not reach the parent's test result, so the child
    // reports by exit status: 0 for the expected outcome, 1 for another and 2 if it could not
    // start a new session.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new session has no controlling terminal. The call fails for a process group leader,
        // which a freshly forked child is not.
        if (setsid() < 0) {
            _exit(2);
        }
        Call call;
        const zor::HostResult result = zor::TagFormat(&call.request);
        // _exit skips the exit handlers and stream buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(result == zor::HostResult::kNoAddress && call.Untouched() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
