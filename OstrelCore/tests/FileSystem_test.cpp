/*
 * Checks the stack of file-system layers that requests pass through: how layers are pushed,
 * popped, found, hoisted, switched and copied, and what the read-only, latency and streaming
 * layers do. A layer is made from a table of handlers and remembers it in source; Execute starts a
 * request at a layer, whose handler may pass it on to next. The default stack is global and its
 * base is built by the first request, so tests that need it call Exists before pushing. The
 * fixture resets that stack around each test.
 */
#include "Ostrel/FileSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "Ostrel/File.h"
#include "Ostrel/Streaming.h"
#include "Ostrel/Time.h"

using namespace System_File::Stacked;
using Ostrel::File::FileSystemPtr;
using Ostrel::File::StreamRecord;

namespace {

// A layer kind of the tests' own: counts the requests it sees and passes them on.
int s_seen = 0;
// At the bottom of a stack the answer is false; otherwise it is that of the layers below. s_seen
// is a plain int, so this layer is for tests that send requests from one thread.
bool CountAndPass(const FileSystemPtr& self, FileParms* p) {
    ++s_seen;
    return self->next && Execute(self->next, p);
}
// With each slot filled, no operation gets past the counter.
Functions MakeCounting() {
    Functions f{};
    for (auto& slot : f.slots) slot = CountAndPass;
    return f;
}
// Tests recognise a layer by comparing source with the address of this table, so it has to be a
// single object that outlives the layers.
const Functions s_counting = MakeCounting();

bool Refuse(const FileSystemPtr&, FileParms*) {
    return false;
}
// All slots but one stay empty, which gives Hoist something to fill.
Functions MakeOneSlot() {
    Functions f{};
    f.slots[kExists] = Refuse;
    return f;
}
const Functions s_refuseExists = MakeOneSlot();

// Walks plain pointers without taking references, so the stack must not change meanwhile. An empty
// stack has depth 0.
int Depth(const FileSystemPtr& stack) {
    int n = 0;
    for (FileSystem* layer = stack.Get(); layer; layer = layer->next.Get()) ++n;
    return n;
}

// Resets the default stack on both sides of a test, so pushed layers do not reach the next one.
// The scratch directory is set up first and removed last.
class Stack : public filetest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        Reset();
    }
    void TearDown() override {
        Reset();
        ScratchDir::TearDown();
    }
};

}  // namespace

TEST_F(Stack, FirstRequestBuildsTheBaseStackAndDropsEarlierLayers) {
    Push(s_counting);  // pushed before the first request: gone afterwards
    EXPECT_EQ(GetDefault()->source, &s_counting);
    s_seen = 0;
    EXPECT_EQ(Ostrel::File::Exists(m_root.c_str()), 2);
    EXPECT_EQ(s_seen, 1);  // it saw the first request on its way to the first-use layer

    // Fetched again, because the first request replaced the whole stack: the counting layer is
    // gone and the base layer sits on the null layer.
    FileSystemPtr stack = GetDefault();
    ASSERT_EQ(Depth(stack), 2);
    EXPECT_EQ(stack->source, &s_basestack);
    EXPECT_EQ(stack->next->source, &s_nullstack);
    s_seen = 0;
    EXPECT_EQ(Ostrel::File::Exists(m_root.c_str()), 2);
    EXPECT_EQ(s_seen, 0);
}

TEST_F(Stack, PushPopAndFindByTemplate) {
    Ostrel::File::Exists("/");
    Push(s_counting);
    Push(s_latencystack);
    // Two layers of the base stack and the two pushed ones.
    EXPECT_EQ(Depth(GetDefault()), 4);
    EXPECT_FALSE(Pop(s_counting));  // not the top, though a deeper layer was made from it
    EXPECT_EQ(Depth(GetDefault()), 4);
    EXPECT_EQ(Find(s_counting).Get(), GetDefault()->next.Get());
    EXPECT_TRUE(Pop(s_latencystack));
    EXPECT_TRUE(Pop(s_counting));
    EXPECT_EQ(GetDefault()->source, &s_basestack);
    EXPECT_FALSE(Find(s_counting));

    FileSystemPtr own = FileSystem::CreateFromTemplate(s_nullstack);
    // Popping the single layer of a separate stack leaves its pointer empty.
    EXPECT_TRUE(Pop(own, s_nullstack));
    EXPECT_FALSE(own);
    FileParms p = MakeParms(kShutdown);
    EXPECT_FALSE(Execute(own, &p));  // an empty stack refuses everything
}

TEST_F(Stack, LayersLiveWhileAReferenceHoldsThem) {
    FileSystemPtr stack = FileSystem::CreateFromTemplate(s_nullstack);
    Push(stack, s_counting);
    FileSystemPtr bottom = stack->next;
    // The two references are bottom itself and the next of the layer above. Clearing stack
    // destroys that upper layer and gives its reference back, which leaves 1.
    EXPECT_EQ(bottom->refCount, 2);
    stack = nullptr;
    EXPECT_EQ(bottom->refCount, 1);
    FileParms p = MakeParms(kShutdown);
    EXPECT_TRUE(Execute(bottom, &p));
}

TEST_F(Stack, NullLayerRefusesAllButShutdown) {
    FileSystemPtr stack = FileSystem::CreateFromTemplate(s_nullstack);
    // Slots are numbered by operation, so this loop sends each operation once and expects true for
    // kShutdown alone.
    for (int slot = 0; slot < k_slotCount; ++slot) {
        FileParms p = MakeParms(static_cast<Operation>(slot));
        EXPECT_EQ(Execute(stack, &p), slot == kShutdown) << slot;
    }
}

TEST_F(Stack, HoistMovesHandlersUpWhereTheTopLacksThem) {
    // The base stack's top takes every slot itself: hoisting changes nothing there.
    Ostrel::File::Exists("/");
    FileSystemPtr stack = GetDefault();
    HoistAll(stack);
    for (int slot = 0; slot < k_slotCount; ++slot) {
        EXPECT_EQ(stack->functions.slots[slot], s_basestack.slots[slot]) << slot;
        EXPECT_EQ(stack->next->functions.slots[slot], s_nullstack.slots[slot]) << slot;
    }
    EXPECT_EQ(Ostrel::File::Exists(m_root.c_str()), 2);

    // Over the base stack, a read-only layer's empty slots are filled from below and the walk
    // still meets the same handlers in the same order.
    Push(s_readonly_stack);
    FileSystemPtr withReadOnly = GetDefault();
    HoistAll(withReadOnly);
    // The open handlers all move up one layer: the base layer's to the top, the null layer's to
    // the middle, and the bottom slot is left empty. The write slot is set in the read-only table,
    // so it stays where it is.
    EXPECT_EQ(withReadOnly->functions.slots[kOpen], s_basestack.slots[kOpen]);
    EXPECT_EQ(withReadOnly->next->functions.slots[kOpen], s_nullstack.slots[kOpen]);
    EXPECT_EQ(withReadOnly->next->next->functions.slots[kOpen], nullptr);
    EXPECT_EQ(withReadOnly->functions.slots[kWrite], s_readonly_stack.slots[kWrite]);
    EXPECT_EQ(Ostrel::File::Exists(m_root.c_str()), 2);
    EXPECT_TRUE(Pop(s_readonly_stack));

    // A slot the top lacks is taken from below, one layer up.
    FileSystemPtr own = FileSystem::CreateFromTemplate(s_nullstack);
    Push(own, s_refuseExists);
    Hoist(own, kOpen);
    // Hoist works on one slot and moves the handler instead of copying it, so the layer below ends
    // up without one.
    EXPECT_EQ(own->functions.slots[kOpen], s_nullstack.slots[kOpen]);
    EXPECT_EQ(own->next->functions.slots[kOpen], nullptr);
    Hoist(own, kExists);  // set at the top: nothing happens
    EXPECT_EQ(own->next->functions.slots[kExists], s_nullstack.slots[kExists]);
}

TEST_F(Stack, SwitchMatchesHandlersByIdentityAndEmptySlotsAlike) {
    FileSystemPtr stack = FileSystem::CreateFromTemplate(s_nullstack);
    Push(stack, s_readonly_stack);
    // Every empty slot of every layer matches the read-only table's empty slots.
    Switch(stack, s_readonly_stack, s_counting);
    // The top layer matches the read-only table in its set and its empty slots, so it is replaced
    // as a whole, source included. The null layer has its own open handler, which does not match
    // and stays.
    EXPECT_EQ(stack->source, &s_counting);
    EXPECT_EQ(stack->functions.slots[kOpen], CountAndPass);
    EXPECT_EQ(stack->next->source, &s_nullstack);
    EXPECT_EQ(stack->next->functions.slots[kOpen], s_nullstack.slots[kOpen]);

    FileSystemPtr copy;
    CopyStack(stack, copy);
    ASSERT_EQ(Depth(copy), 2);
    EXPECT_EQ(copy->source, &s_counting);
    // The copy has the same kinds of layer in the same order, but layer objects of its own.
    EXPECT_NE(copy.Get(), stack.Get());
    EXPECT_EQ(copy->next->source, &s_nullstack);
}

TEST_F(Stack, SetStackExchangesAndNeverLeavesTheDefaultEmpty) {
    Ostrel::File::Exists("/");
    FileSystemPtr mine;
    // The two stacks change places. As mine was empty, the default gets the first-use layer
    // instead, so the next request still has something to start from.
    SetStack(mine);
    EXPECT_EQ(mine->source, &s_basestack);
    EXPECT_EQ(GetDefault()->source, &s_fileinit);
    // Swapping back restores the base stack and leaves the first-use layer in mine.
    SetStack(mine);
    EXPECT_EQ(GetDefault()->source, &s_basestack);
    EXPECT_EQ(mine->source, &s_fileinit);
}

TEST_F(Stack, GetFilesystemSkipsTheStreamingLayer) {
    Ostrel::File::Exists("/");
    // Without a streaming layer the default stack itself comes back.
    EXPECT_EQ(Ostrel::File::GetFilesystem<true>().Get(), GetDefault().Get());
    Push(s_counting);
    Push(s_streamstack);
    Push(s_latencystack);
    // From the top the stack is latency, streaming, counting, base, null. The result starts right
    // below the streaming layer, so the latency layer above it is left out too.
    FileSystemPtr below = Ostrel::File::GetFilesystem<true>();
    EXPECT_EQ(below->source, &s_counting);
    // The streaming layer has no handlers yet, so requests still pass through it.
    EXPECT_TRUE(Ostrel::Streaming::DoesFolderExistOnDisk(m_root.c_str()));
    EXPECT_FALSE(Ostrel::Streaming::DoesFileExistOnDisk(m_root.c_str()));
    EXPECT_FALSE(Ostrel::Streaming::DoesFileExistOnDisk(nullptr));
    EXPECT_FALSE(Ostrel::Streaming::IsStreamingMode());
}

TEST_F(Stack, ReadOnlyLayerRefusesWritesOnly) {
    const std::string path = Path("ro.txt");
    WriteText(path, "hello");
    Ostrel::File::Exists("/");
    Push(s_readonly_stack);
    StreamRecord* record = nullptr;
    ASSERT_TRUE(Ostrel::File::Open(path.c_str(), 0x3, record));
    char buffer[5];
    EXPECT_TRUE(Ostrel::File::Read(record, buffer, 0, 5, 0));
    EXPECT_FALSE(Ostrel::File::Write(record, "xx", 2));
    // The count goes in as 2 and must come back as 0, so that a refused write does not look like
    // two bytes written.
    int32_t count = 2;
    EXPECT_FALSE(Ostrel::File::Write(record, "xx", 0, &count, 0));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(Ostrel::File::Close(record));
    EXPECT_EQ(ReadText(path), "hello");
    EXPECT_TRUE(Pop(s_readonly_stack));
}

TEST_F(Stack, LatencyLayerHoldsReadsToItsRate) {
    const std::string path = Path("slow.bin");
    WriteText(path, std::string(20000, 'x'));
    Ostrel::File::Exists("/");
    Push(s_latencystack);
    // Rate and accumulator are globals, so they are put back before the checks that follow the
    // reads.
    const int64_t savedRate = s_bytesPerSecond;
    s_bytesPerSecond = 100000;  // 20,000 bytes take 200 ms
    s_ReadTimeAccumulatorNs = 0;
    StreamRecord* record = nullptr;
    ASSERT_TRUE(Ostrel::File::Open(path.c_str(), 0x1005, record));
    std::string buffer(20000, '\0');
    const int64_t start = Ostrel::Time::GetTimestamp();
    // Each read of 2000 bytes owes 20 ms at this rate. The elapsed time is checked against 150 ms
    // and not the full 200, which leaves a margin.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Ostrel::File::Read(record, buffer.data(), i * 2000, 2000, 0));
    const int64_t elapsed = Ostrel::Time::GetTimestamp() - start;
    Ostrel::File::Close(record);
    s_bytesPerSecond = savedRate;
    s_ReadTimeAccumulatorNs = 0;
    EXPECT_TRUE(Pop(s_latencystack));
    EXPECT_GE(elapsed, 150 * 1000000LL);
}

TEST(Latency, OneSecondOwedSleepsItAndCreditIsCapped) {
    const int64_t savedRate = s_bytesPerSecond;
    s_bytesPerSecond = 56888;
    s_ReadTimeAccumulatorNs = 0;
    const int64_t start = Ostrel::Time::GetTimestamp();
    // As many bytes as the rate allows in a second, with no time spent on the read itself, owe one
    // full second. The check allows for a sleep of 900 ms.
    DoReadLatency(56888, 0);
    EXPECT_GE(Ostrel::Time::GetTimestamp() - start, 900 * 1000000LL);
    EXPECT_LT(s_ReadTimeAccumulatorNs, 1000000);
    // A slow real read saves up at most one second.
    DoReadLatency(0, 5000000000LL);
    // Five seconds spent on no bytes would be a credit of 5000000000 ns. The cap keeps later reads
    // from running without delay for longer than one second's worth.
    EXPECT_EQ(s_ReadTimeAccumulatorNs, -1000000000LL);
    s_ReadTimeAccumulatorNs = 0;
    s_bytesPerSecond = savedRate;
}

TEST(LockAndMapRecord, MadeOnceAndReleased) {
    LockAndMap* record = LockAndMap::Get();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(LockAndMap::Get(), record);
    EXPECT_TRUE(record->map.empty());
    Ostrel::Lock::MutexEnter(record->mutex);
    // On a mutex that is not recursive the same thread would block here. Each enter needs its own
    // leave.
    Ostrel::Lock::MutexEnter(record->mutex);  // recursive
    Ostrel::Lock::MutexLeave(record->mutex);
    Ostrel::Lock::MutexLeave(record->mutex);
    LockAndMap::Release();
}

TEST_F(Stack, ConcurrentFirstRequestsShareOneBaseStack) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (Ostrel::File::Exists(m_root.c_str()) == 2) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    FileSystemPtr stack = GetDefault();
    // All eight threads may arrive while the first-use layer is still in place; a depth of 2 shows
    // that the base stack was not built on top of itself.
    ASSERT_EQ(Depth(stack), 2);
    EXPECT_EQ(stack->source, &s_basestack);
}

TEST(FileModule, RegisteredWithItsDependencies) {
    System_Using::use* file = System_Using::Find("Ostrel::File");
    ASSERT_NE(file, nullptr);
    EXPECT_GE(file->count, 1);
    EXPECT_EQ(file->shutdown, System_File::Shutdown);
    std::vector<std::string> depends;
    for (System_Using::Depend* d = file->depends; d; d = d->next) {
        for (const char* name : {"Ostrel::Memory", "Ostrel::ThreadLocalStorage"}) {
            // A dependency holds an id and no name, so it is matched by looking up the two
            // candidates. An id that belongs to neither is passed over, and a name that is not
            // registered is not dereferenced.
            if (System_Using::Find(name) && System_Using::Find(name)->id == d->id) depends.push_back(name);
        }
    }
    // Comparing the vectors checks the order of the dependencies as well.
    EXPECT_EQ(depends, (std::vector<std::string>{"Ostrel::Memory", "Ostrel::ThreadLocalStorage"}));
}
