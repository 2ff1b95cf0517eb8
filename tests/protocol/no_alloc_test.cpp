// The frame code runs inside the host's calls and must not touch the heap. This program
// replaces the C library's allocator entry points to count calls (glibc only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "protocol/frames.h"
#include "protocol/number_text.h"
#include "protocol/reply.h"
#include "tests/protocol/protocol_support.h"

// glibc's own allocator under its internal names. The replacements below forward to it, since
// calling malloc from inside malloc would recurse without end.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

namespace {
bool gCounting = false;
int gAllocations = 0;
}  // namespace

// Defined in the program, this takes the place of the library's malloc for the whole process, so a
// plain operator new, which calls malloc, is counted as well. free needs no replacement, as the
// memory still comes from glibc's heap.
extern "C" void* malloc(size_t size) {
    gAllocations += gCounting ? 1 : 0;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    gAllocations += gCounting ? 1 : 0;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
    gAllocations += gCounting ? 1 : 0;
    return __libc_realloc(p, size);
}

namespace {

TEST(NoAllocationTest, FramesReceptionAndDecodingUseNoHeap) {
    const std::vector<zortest::Bytes> wires = {
        zortest::ReplyFrame("12.5"),  zortest::ReplyFrame("0x1.8p3"),
        zortest::ReplyFrame("1e39"),  zortest::ReplyFrame("0.1000000000000000055511151"),
        zortest::ReplyFrame("65535"),
    };  // inputs that log nothing: the host's err may allocate
    // Each source holds its own vector of bytes, so all of them are built before counting starts.
    std::vector<zortest::ScriptedSource> sources(wires.begin(), wires.end());
    const float floats[] = {12.5f, -0.0f, 999999936.0f, 123456789.0f, 1e-30f};

    gCounting = true;
    for (zortest::ScriptedSource& source : sources) {
        uint8_t reply[zor::kReplyBufferSize];
        uint16_t length = 0;
        if (zor::ReceiveReply(source, zor::ReplyKind::kRead, reply, &length) ==
            zor::ReplyOutcome::kReceived) {
            ValueArea value;
            zor::DecodeReadReply(ZOR_TYPE_FLOAT, &value, reply, length);
            zor::DecodeReadReply(ZOR_TYPE_UNSIGNED16, &value, reply, length);
        }
    }
    for (float f : floats) {
        // The same four bytes serve as a float and, through the last two, as an unsigned number;
        // every 16-bit pattern is a valid one.
        ValueArea value;
        std::memcpy(value.bytes, &f, sizeof f);
        uint8_t frame[zor::kFrameBufferSize];
        uint16_t length = 0;
        zor::BuildWriteFrame("101", ZOR_KIND_WRITE_FLOAT, &value, frame, &length);
        zor::BuildWriteFrame("106", ZOR_KIND_WRITE_UNSIGNED16, &value, frame, &length);
    }
    // Counting stops before the check, as googletest may allocate for itself.
    gCounting = false;
    EXPECT_EQ(gAllocations, 0);

    // The count does see allocations.
    gCounting = true;
    std::free(std::malloc(1));
    gCounting = false;
    EXPECT_EQ(gAllocations, 1);
}

}  // namespace
