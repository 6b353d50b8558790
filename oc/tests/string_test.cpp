/*
 * Checks the string classes and helpers by where their text lives as well as by what it says.
 * RecordingAllocator notes what is requested and released, so a test can tell inline text from
 * heap text, read exact block sizes and count the blocks still out. Each test declares its
 * allocator before the strings that use it: the strings are destroyed first, and the allocator's
 * destructor can then require that no block is left.
 */
#include "oc/string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Records every block, so that tests see sizes, alignments and releases.
class RecordingAllocator : public ocMemoryAllocator {
public:
    ~RecordingAllocator() override { EXPECT_EQ(live, 0) << "blocks not released"; }
    using ocMemoryAllocator::Alloc;
    using ocMemoryAllocator::Realloc;
    void* Alloc(uint64_t size, uint64_t align) override {
        void* p = nullptr;
        // posix_memalign takes only powers of two that are multiples of the pointer size, so a
        // request aligned to 1 is raised to 8. The lists keep the values as asked for, and a
        // failed request is not counted.
        if (posix_memalign(&p, align < 8 ? 8 : align, size ? size : 1) != 0) return nullptr;
        sizes.push_back(size);
        aligns.push_back(align);
        ++live;
        return p;
    }
    // Both resize calls refuse, so a block can change size only through Alloc and Free, which keep
    // the counts.
    void* Realloc(void*, uint64_t, uint64_t) override { return nullptr; }
    void* ReallocInPlace(void*, uint64_t) override { return nullptr; }
    void Free(void* p) override {
        if (!p) return;
        --live;
        ++frees;
        free(p);
    }
    std::vector<uint64_t> sizes, aligns;
    int live = 0;
    int frees = 0;
};

// Checks the terminator at Length() and then copies by length, so a zero inside the text would
// show up in the comparison.
std::string Text(const ocString& s) {
    EXPECT_EQ(s.Data()[s.Length()], '\0');
    return std::string(s.Data(), s.Length());
}

void AppendFormat(ocString& s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    s.AppendFormatV(format, args);
    va_end(args);
}

TEST(String, InlineUpToTwentyThreeCharacters) {
    RecordingAllocator alloc;
    ocString s(alloc);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_EQ(Text(s), "");
    // The object's last byte reads 23 when empty and 0 when 23 characters are held, the values
    // that 23 - length gives at both ends.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&s)[31], 23);

    const std::string t23(23, 'x');
    s.Assign(t23.data(), 23);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&s)[31], 0);
    EXPECT_EQ(Text(s), t23);
    EXPECT_TRUE(alloc.sizes.empty());

    const std::string t24(24, 'y');
    s.Assign(t24.data(), 24);
    EXPECT_FALSE(s.IsInline());
    // Growth takes half as much again, 23 + 23 / 2 = 34, which covers the 24 characters needed.
    // The block has one more byte for the terminator, hence 35.
    EXPECT_EQ(s.Capacity(), 34u);
    ASSERT_EQ(alloc.sizes.size(), 1u);
    EXPECT_EQ(alloc.sizes[0], 35u);
    EXPECT_EQ(alloc.aligns[0], 1u);
    EXPECT_EQ(Text(s), t24);

    // Empty keeps the block; a short text frees it and goes back inline.
    s.Assign("", 0);
    EXPECT_FALSE(s.IsInline());
    EXPECT_EQ(s.Capacity(), 34u);
    EXPECT_EQ(Text(s), "");
    s.Assign("hello", 5);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(alloc.live, 0);
    EXPECT_EQ(Text(s), "hello");
    s.Assign("", 0);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&s)[31], 23);
}

TEST(String, AssignFromItsOwnCharacters) {
    RecordingAllocator alloc;
    ocString s(alloc);
    const std::string long40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    s.Assign(long40.data(), 40);
    // The ten characters fit inline, so they must be copied out before their block is freed.
    s.Assign(s.Data() + 30, 10);  // from the heap block that goes back
    EXPECT_EQ(Text(s), "uvwxyzABCD");
    // Source and destination now overlap in the inline buffer: characters 2 to 6 move to 0 to 4.
    s.Assign(s.Data() + 2, 5);
    EXPECT_EQ(Text(s), "wxyzA");
    s.Assign(long40.data(), 40);
    s.Assign(s.Data() + 5, 30);
    EXPECT_EQ(Text(s), long40.substr(5, 30));
}

TEST(String, InsertEraseResize) {
    RecordingAllocator alloc;
    ocString s(alloc);
    s.Assign("abcdef", 6);
    // A count that runs past the end is cut to the characters there are.
    s.Erase(2, 1000);
    EXPECT_EQ(Text(s), "ab");
    s.Insert(1, "XYZ", 3);
    EXPECT_EQ(Text(s), "aXYZb");
    // Position 5 equals the length, so this insert appends.
    s.Insert(5, "!", 1);
    EXPECT_EQ(Text(s), "aXYZb!");
    s.Erase(0, 2);
    EXPECT_EQ(Text(s), "YZb!");
    // A start beyond the end erases nothing.
    s.Erase(9, 1);
    EXPECT_EQ(Text(s), "YZb!");

    const std::string t21(21, 'q');
    s.Assign(t21.data(), 21);
    s.Insert(0, "abc", 3);
    // 21 + 3 = 24 characters, one more than fits inline.
    EXPECT_FALSE(s.IsInline());
    EXPECT_EQ(s.Capacity(), 34u);
    EXPECT_EQ(Text(s), "abc" + t21);
    // Inserting a piece of itself.
    s.Insert(3, s.Data(), 3);
    EXPECT_EQ(Text(s), "abcabc" + t21);
    s.Erase(3, 3);
    EXPECT_FALSE(s.IsInline());
    EXPECT_EQ(Text(s), "abc" + t21);

    ocString r(alloc);
    r.Resize(5, '-');
    EXPECT_TRUE(r.IsInline());
    EXPECT_EQ(Text(r), "-----");
    // Shrinking adds nothing, so the fill character goes unused.
    r.Resize(2, '+');
    EXPECT_EQ(Text(r), "--");
    r.Resize(30, '=');
    EXPECT_FALSE(r.IsInline());
    EXPECT_EQ(Text(r), "--" + std::string(28, '='));
    r.Resize(3, '?');
    // Unlike Assign with a short text, Resize keeps the heap block.
    EXPECT_FALSE(r.IsInline());
    EXPECT_EQ(Text(r), "--=");
    r.Resize(10, ocDefaultInit);
    // No fill is given for the seven added characters, so only the length and the terminator can
    // be checked.
    EXPECT_EQ(r.Length(), 10u);
    EXPECT_EQ(r.Data()[10], '\0');
}

TEST(String, AppendFormat) {
    RecordingAllocator alloc;
    ocString s(alloc);
    AppendFormat(s, "%s-%05d-%s", "abcdefgh", 42, "ijklmnop");
    EXPECT_EQ(Text(s), "abcdefgh-00042-ijklmnop");
    // 8 + 1 + 5 + 1 + 8 = 23 characters, exactly the inline limit, so formatting must manage
    // without a block.
    EXPECT_EQ(s.Length(), 23u);
    EXPECT_TRUE(s.IsInline());
    EXPECT_TRUE(alloc.sizes.empty());
    AppendFormat(s, "%s", "");
    EXPECT_TRUE(s.IsInline());

    ocString t(alloc);
    AppendFormat(t, "%040d", 7);
    // Half as much again would be 34, too little for 40 characters, so the needed size wins.
    EXPECT_EQ(t.Capacity(), 40u);
    EXPECT_EQ(Text(t), std::string(39, '0') + "7");
    AppendFormat(t, "%s", "+tail");
    EXPECT_EQ(Text(t), std::string(39, '0') + "7+tail");
    // 45 characters exceed 40, and 40 + 40 / 2 = 60 is enough.
    EXPECT_EQ(t.Capacity(), 60u);

    // An invalid format leaves the string as it was, terminated where it was.
    ocString u(alloc);
    u.Assign("keep", 4);
    AppendFormat(u, "xyz%n", nullptr);
    EXPECT_EQ(Text(u), "keep");
    EXPECT_EQ(u.Length(), 4u);
}

TEST(String, ShrinkAndMove) {
    RecordingAllocator alloc;
    ocString s(alloc);
    s._GrowToSize(100);
    EXPECT_EQ(s.Capacity(), 100u);
    s.Assign("short", 5);  // back inline
    s._GrowToSize(60);
    s.Resize(30, 'a');
    s._ShrinkToSize(30);
    EXPECT_EQ(s.Capacity(), 30u);
    EXPECT_EQ(Text(s), "short" + std::string(25, 'a'));
    s.Resize(20, 'b');
    s._ShrinkToSize(20);
    // Twenty characters fit inline, so shrinking gives up the block altogether.
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(Text(s), "short" + std::string(15, 'a'));
    s._ShrinkToSize(5);  // inline: left alone
    EXPECT_EQ(s.Length(), 20u);

    ocString heap(alloc);
    heap.Assign(std::string(50, 'h').data(), 50);
    ocString moved(std::move(heap));
    EXPECT_EQ(Text(moved), std::string(50, 'h'));
    EXPECT_TRUE(heap.IsInline());
    EXPECT_EQ(Text(heap), "");

    ocString same(alloc);
    same.Assign(std::string(40, 's').data(), 40);
    same = std::move(moved);
    EXPECT_EQ(Text(same), std::string(50, 'h'));
    EXPECT_EQ(Text(moved), "");

    RecordingAllocator other;
    {
        ocString far(other);
        far = std::move(same);
        EXPECT_EQ(Text(far), std::string(50, 'h'));
        // With different allocators the text is copied and the source keeps it, while the move
        // between equal allocators above emptied its source.
        EXPECT_EQ(Text(same), std::string(50, 'h'));
        EXPECT_EQ(&far.Allocator(), &other);
    }
}

TEST(String, StrDupAndViews) {
    RecordingAllocator alloc;
    char* empty = ocStrDup("", alloc);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    // Even an empty text gets a block of its own, one byte for the terminator, which the caller
    // frees through the same allocator.
    EXPECT_EQ(alloc.sizes.back(), 1u);
    EXPECT_EQ(alloc.aligns.back(), 16u);
    alloc.Free(empty);
    char* copy = ocStrDup("text", alloc);
    EXPECT_STREQ(copy, "text");
    alloc.Free(copy);

    char buf[16];
    ocStringView v("abcdef", 3);
    EXPECT_EQ(ocMultiToString(buf, sizeof buf, "[", v, "]", ocStringView("xy")), 7u);
    EXPECT_STREQ(buf, "[abc]xy");
    // The result is the full length, 3, although only two characters and the terminator fit; a
    // result not below the buffer size means the text was cut.
    EXPECT_EQ(ocMultiToString(buf, 3, v), 3u);
    EXPECT_STREQ(buf, "ab");
}

TEST(EmbeddedString, GrowsPastItsInlineBuffer) {
    RecordingAllocator alloc;
    ocEmbeddedString<64> s(alloc);
    EXPECT_TRUE(s.IsInline());
    // Here the capacity counts the terminator, so 63 characters are the most that stay inline.
    EXPECT_EQ(s.Capacity(), 64u);
    s.AppendMultiToString(std::string(60, 'a').c_str(), "bc", 'd');
    EXPECT_EQ(s.Length(), 63u);
    EXPECT_TRUE(s.IsInline());
    EXPECT_TRUE(alloc.sizes.empty());
    s.AppendMultiToString('e');
    EXPECT_FALSE(s.IsInline());
    // 64 characters and the terminator need 65 bytes; 64 + 64 / 2 = 96 covers them.
    EXPECT_EQ(s.Capacity(), 96u);
    EXPECT_EQ(alloc.sizes.back(), 96u);
    EXPECT_EQ(alloc.aligns.back(), 16u);
    EXPECT_EQ(std::string(s.Data()), std::string(60, 'a') + "bcde");
    s.AppendMultiToString(" n=", 12345u, " r=", ocResult::Success, " ", ocStringView("view!", 4));
    EXPECT_EQ(std::string(s.Data()), std::string(60, 'a') + "bcde n=12345 r=Success view");
    EXPECT_EQ(s.Length(), strlen(s.Data()));

    // A growth from a heap block frees the old one.
    s.AppendMultiToString(std::string(100, 'z').c_str());
    EXPECT_EQ(alloc.live, 1);
    EXPECT_EQ(s.Length(), strlen(s.Data()));

    ocEmbeddedString<8> small(alloc);
    small.AppendMultiToString("1234567");
    EXPECT_TRUE(small.IsInline());
    small.AppendMultiToString("8");
    // Eight characters need nine bytes, and 8 + 8 / 2 = 12.
    EXPECT_EQ(small.Capacity(), 12u);
    EXPECT_STREQ(small.Data(), "12345678");
}

TEST(EmbeddedString, MoveAssignment) {
    RecordingAllocator alloc, other;
    ocEmbeddedString<16> a(alloc), b(alloc);
    a.AppendMultiToString("inline");
    b = std::move(a);
    EXPECT_STREQ(b.Data(), "inline");
    EXPECT_TRUE(a.IsInline());
    EXPECT_EQ(a.Length(), 0u);

    a.AppendMultiToString(std::string(40, 'h').c_str());
    const char* block = a.Data();
    b = std::move(a);
    EXPECT_EQ(b.Data(), block);  // same allocator: the block moves
    EXPECT_TRUE(a.IsInline());

    ocEmbeddedString<16> c(other);
    c = std::move(b);  // different allocators: copied, the source's block freed
    EXPECT_EQ(std::string(c.Data()), std::string(40, 'h'));
    EXPECT_FALSE(c.IsInline());
    EXPECT_EQ(alloc.live, 0);
    EXPECT_TRUE(b.IsInline());
    // Moving onto itself must not release or empty the text.
    c = std::move(c);
    EXPECT_EQ(c.Length(), 40u);
    ocEmbeddedString<16> d(std::move(c));
    EXPECT_EQ(d.Length(), 40u);
}

}  // namespace
