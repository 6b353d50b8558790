/*
 * Checks the text functors and the KeyString_ key class, first by direct calls and then inside
 * standard containers. Two rules run through the tests: keys that compare equal must hash equal,
 * and ordering must be strict, so that nothing sorts before itself. For KeyString_ they also pin
 * down ownership, as a key either borrows text that has to outlive it or holds a counted share of
 * a block that goes away with its last holder.
 */
#include "Ostrel/Functors.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace STL = Ostrel::STL;

namespace {

using Key = STL::KeyString_<false>;
using KeyI = STL::KeyString_<true>;

// A string over an allocator of its own, standing for strings on the core allocator.
template <typename T>
struct CountingAlloc : std::allocator<T> {
    // Needed because the rebind inherited from std::allocator in older standards would lead back
    // to std::allocator<U> and lose this type.
    template <typename U>
    struct rebind {
        using other = CountingAlloc<U>;
    };
    // Declaring the converting constructor below suppresses the implicit default one, so it is
    // asked for explicitly.
    CountingAlloc() = default;
    template <typename U>
    CountingAlloc(const CountingAlloc<U>&) {}
};
using OtherString = std::basic_string<char, std::char_traits<char>, CountingAlloc<char>>;

// The FNV-1a starting value for 32 bits. It is also the hash of empty or null text, since no byte
// is mixed in.
constexpr size_t kBasis = 2166136261u;

TEST(Functors, ComparisonsOverEveryTextKind) {
    const char* null = nullptr;
    const char* same = "same";
    // EqualFn finds null equal to nothing, not even null. LessFn below places null before any text
    // and treats two nulls as equivalent.
    EXPECT_FALSE(STL::EqualFn<const char*>()(null, null));
    EXPECT_TRUE(STL::EqualFn<const char*>()("ab", "ab"));
    EXPECT_FALSE(STL::EqualFn<const char*>()("ab", "AB"));
    EXPECT_TRUE(STL::CaseInsensitiveEqualFn<const char*>()("ab", "AB"));
    // Only ASCII letters are folded: these two bytes are the upper and lower case of one letter in
    // Latin-1, yet they stay different.
    EXPECT_FALSE(STL::CaseInsensitiveEqualFn<const char*>()("\xC4", "\xE4"));

    STL::LessFn<const char*> less;
    EXPECT_FALSE(less(null, null));
    EXPECT_FALSE(less(same, same));
    EXPECT_TRUE(less(null, "a"));
    EXPECT_FALSE(less("a", null));
    // Byte order puts 'B' (66) before 'a' (97); with case ignored, b comes after a.
    EXPECT_TRUE(less("B", "a"));
    EXPECT_FALSE(STL::CaseInsensitiveLessFn<const char*>()("B", "a"));
    EXPECT_TRUE(STL::CaseInsensitiveLessFn<const char*>()("a", "B"));

    char mutableA[] = "abc";
    char mutableB[] = "ABD";
    // The first two letters match once case is ignored, and 'c' before 'D' decides.
    EXPECT_TRUE(STL::CaseInsensitiveLessFn<char*>()(mutableA, mutableB));
    EXPECT_FALSE(STL::EqualFn<char*>()(mutableA, mutableB));

    // Strings are taken by their c_str(): only up to the first NUL.
    std::string withNul("ab\0x", 4), plain("ab");
    EXPECT_TRUE(STL::EqualFn<std::string>()(withNul, plain));
    EXPECT_TRUE(STL::CaseInsensitiveEqualFn<OtherString>()(OtherString("Ab"), OtherString("aB")));
    EXPECT_TRUE(STL::LessFn<OtherString>()(OtherString("a"), OtherString("b")));

    STL::CaseInsensitive ci;
    EXPECT_TRUE(ci("apple", "BANANA"));
    EXPECT_TRUE(ci(std::string("apple"), std::string("BANANA")));
    // The same letter in two cases is equivalent, so neither sorts before the other.
    EXPECT_FALSE(ci(OtherString("X"), OtherString("x")));
}

TEST(Functors, HashesAreFnv1a) {
    EXPECT_EQ(STL::HashFn<const char*>()(nullptr), kBasis);
    EXPECT_EQ(STL::HashFn<const char*>()(""), kBasis);
    // FNV-1a of "a": (basis ^ 'a') * prime, modulo 2^32.
    EXPECT_EQ(STL::HashFn<const char*>()("a"), 0xE40C292Cu);
    EXPECT_EQ(STL::HashFn<std::string>()(std::string("hello")), STL::HashFn<const char*>()("hello"));
    EXPECT_EQ(STL::HashFn<OtherString>()(OtherString("hello")), STL::HashFn<const char*>()("hello"));
    // Case is folded to upper before hashing, so the result equals the plain hash of "HELLO".
    EXPECT_EQ(STL::CaseInsensitiveHashFn<const char*>()("Hello"), STL::HashFn<const char*>()("HELLO"));
    EXPECT_NE(STL::HashFn<const char*>()("Hello"), STL::HashFn<const char*>()("HELLO"));
    // Integers hash to their own value: -5 simply wraps to the matching size_t. The next check
    // needs a 64-bit size_t to hold bit 40.
    EXPECT_EQ(STL::HashFn<long long>()(-5), static_cast<size_t>(-5LL));
    EXPECT_EQ(STL::HashFn<long long const>()(1LL << 40), size_t(1) << 40);
}

TEST(Functors, StandardContainersKeyedByText) {
    std::map<const char*, int, STL::CaseInsensitiveLessFn<const char*>> byName;
    std::string owned = "Alpha";
    // The map stores only the pointer, so owned must stay alive and unchanged while the map is in
    // use.
    byName[owned.c_str()] = 1;
    byName["beta"] = 2;
    EXPECT_EQ(byName.count("ALPHA"), 1u);
    EXPECT_EQ(byName.begin()->second, 1);

    // Hash and equality must both ignore case; with only one of them doing so, "DATA" could miss
    // the entry stored as "Data".
    std::unordered_map<std::string, int, STL::CaseInsensitiveHashFn<std::string>,
                       STL::CaseInsensitiveEqualFn<std::string>>
        hashed;
    hashed["Data"] = 7;
    EXPECT_EQ(hashed.at("DATA"), 7);
    std::set<std::string, STL::CaseInsensitive> names = {"b", "A", "a"};
    // "A" is inserted before "a", which is then rejected as a duplicate, so "A" is the spelling
    // that stays.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(*names.begin(), "A");
}

TEST(KeyString, DefaultNullAndBorrowedKeys) {
    Key a, b;
    EXPECT_TRUE(a == b);
    // Default keys point at one shared empty text rather than each holding their own.
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.length(), 0u);

    // The cast picks the text constructor, as a key can also be built from a PersistentString
    // pointer. Such a key is not the default key: it equals nothing, itself included, and sorts
    // first.
    Key null(static_cast<const char*>(nullptr));
    EXPECT_FALSE(null == null);
    EXPECT_FALSE(null == a);
    EXPECT_EQ(null.length(), 0u);
    EXPECT_TRUE(null < a);
    EXPECT_TRUE(null < Key("x"));
    EXPECT_FALSE(a < null);
    EXPECT_FALSE(null < null);

    std::string text = "borrowed";
    Key borrowed = Key::CreateNoCopy(text);
    EXPECT_EQ(borrowed.c_str(), text.c_str());
    EXPECT_EQ(borrowed.length(), 8u);
    // Copying a borrowed key copies the pointer, so text must outlive the copy as well.
    Key copy = borrowed;
    EXPECT_EQ(copy.c_str(), text.c_str());
}

TEST(KeyString, CaseRules) {
    KeyI upper("DATA"), mixed("Data");
    EXPECT_TRUE(mixed == upper);
    // Follows from the equality above: unequal hashes would put equal keys in different buckets.
    EXPECT_EQ(KeyI::HashFn()(mixed), KeyI::HashFn()(upper));
    EXPECT_EQ(STL::HashFn<KeyI>()(mixed), STL::HashFn<KeyI>()(upper));
    EXPECT_FALSE(mixed < upper);
    EXPECT_FALSE(upper < mixed);

    Key upperS("DATA"), mixedS("Data");
    EXPECT_FALSE(mixedS == upperS);
    EXPECT_NE(Key::HashFn()(mixedS), Key::HashFn()(upperS));
    // The second character decides: 'A' (65) sorts before 'a' (97).
    EXPECT_TRUE(upperS < mixedS);
    EXPECT_EQ(Key::HashFn()(Key()), kBasis);
}

// The counts below are read while a key still holds the block; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
TEST(KeyString, SharedCopiesAreCountedAndFreedOnce) {
    auto* block = Key::PersistentString::Create("shared text");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->Count(), 1);
    {
        // The key takes over the count of 1 that Create returned instead of adding to it, which is
        // why one further copy makes 2.
        Key first(block);
        EXPECT_STREQ(first.c_str(), "shared text");
        Key second;
        second = first;
        EXPECT_EQ(block->Count(), 2);
        EXPECT_EQ(second.c_str(), first.c_str());
        // Releasing the old share before taking the new one would be dangerous here if this key
        // were the last holder.
        second = second;  // self-assignment changes nothing
        second.Copy(second);
        EXPECT_EQ(block->Count(), 2);
        {
            Key third(second);
            EXPECT_EQ(block->Count(), 3);
        }
        EXPECT_EQ(block->Count(), 2);
        // Replacing a counted key with a borrowed one drops its share, so only first still holds
        // the block. When first goes out of scope, block must no longer be used.
        second = Key("borrowed");  // gives its share back
        EXPECT_EQ(block->Count(), 1);
    }
    // Freed with the last holder: AddressSanitizer reports a leak or a double free otherwise.

    Key persistent = Key::CreatePersistent(std::string("copy me"));
    std::string source = "copy me too";
    Key fromText = Key::CreatePersistent(source.c_str());
    // The key made its own copy, so changing the source afterwards has no effect on it.
    source.assign("changed");
    EXPECT_STREQ(fromText.c_str(), "copy me too");
    EXPECT_STREQ(Key::CreatePersistent(static_cast<const char*>(nullptr)).c_str(), "");

    // Reassigning between two sharing keys moves the share.
    Key other = Key::CreatePersistent("other");
    persistent = other;
    EXPECT_STREQ(persistent.c_str(), "other");
    // Counting by hand: Create gives 1, Acquire 2, Release 1, and the last Release frees the
    // block, so Count must be read before it.
    Key::PersistentString* released = Key::PersistentString::Create("x");
    released->Acquire();
    released->Release();
    EXPECT_EQ(released->Count(), 1);
    released->Release();
}
#pragma GCC diagnostic pop

TEST(KeyString, InContainers) {
    std::vector<std::string> texts = {"beta", "Alpha", "gamma"};
    std::set<Key> ordered;
    // Each key owns a copy, which is what allows texts to be cleared while the set is still in
    // use.
    for (const std::string& t : texts) ordered.insert(Key::CreatePersistent(t));
    texts.clear();
    std::vector<std::string> seen;
    for (const Key& k : ordered) seen.push_back(k.c_str());
    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", "beta", "gamma"}));

    // Only the hash is passed in; equality falls back to operator==, which ignores case for KeyI
    // and so agrees with it.
    std::unordered_set<KeyI, KeyI::HashFn> folded;
    folded.insert(KeyI::CreatePersistent("Header"));
    EXPECT_EQ(folded.count(KeyI("HEADER")), 1u);
    EXPECT_EQ(folded.count(KeyI("Head")), 0u);
}

}  // namespace
