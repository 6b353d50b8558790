/*
 * Checks chained error records: adding, their text, searching, the global switch and null heads.
 * The fixture's Add passes its head to AddErrorToStack and stores the result. The head object
 * stays the same while older errors move into linked records, so head shows the newest one and
 * link leads to the older ones. At most sixteen records are kept, while depth goes on counting.
 * The switch is shared by all chains, so the fixture turns it on around each test.
 */
#include "Ostrel/ErrorStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace D = Ostrel::Debug;

namespace {

// Every test starts enabled and frees the chain it built.
class ErrorStack : public ::testing::Test {
protected:
    void SetUp() override { D::EnableErrorStack(true); }
    void TearDown() override {
        D::EnableErrorStack(true);
        D::FreeErrorStack(head);
    }
    // The first addition turns the null head into a record; later ones must return the same
    // pointer. The assertion leaves before head is overwritten, so a null result does not lose the
    // chain that TearDown has to free.
    void Add(int code, const char* message, int category = 1) {
        D::ErrorStackRecord* r = D::AddErrorToStack(head, code, message, category);
        if (head) {
            ASSERT_EQ(r, head);
        }
        head = r;
    }
    // Lists the chain from newest to oldest; an empty chain gives an empty list.
    std::vector<D::ErrorStackRecord*> Records() const {
        std::vector<D::ErrorStackRecord*> all;
        for (D::ErrorStackRecord* r = head; r; r = r->link) all.push_back(r);
        return all;
    }
    D::ErrorStackRecord* head = nullptr;
};

TEST_F(ErrorStack, FirstAdditionStartsTheChain) {
    Add(5, "open failed");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_EQ(head->code, 5);
    EXPECT_EQ(head->category, 1);
    EXPECT_EQ(head->link, nullptr);
    EXPECT_STREQ(head->message, "open failed");
    // The text holds depth, code and message, but not the category.
    EXPECT_STREQ(D::ErrorStackAsText(head), "[0] err=5 text=open failed\n");
}

TEST_F(ErrorStack, HeadStaysTheSameObjectAndShowsTheNewestFirst) {
    Add(5, "open failed", 1);
    // A pointer to the head stays good across additions made through the record itself or through
    // the free function.
    D::ErrorStackRecord* first = head;
    EXPECT_EQ(head->AddErrorToStack(7, "read header", 4), first);
    Add(9, "archive unusable", 2);
    EXPECT_EQ(head, first);
    EXPECT_EQ(head->code, 9);
    EXPECT_STREQ(head->message, "archive unusable");
    ASSERT_NE(head->link, nullptr);
    EXPECT_EQ(head->link->code, 7);
    EXPECT_STREQ(head->link->message, "read header");
    EXPECT_EQ(head->link->category, 4);
    // A record further down keeps the text for itself and all that is older.
    EXPECT_STREQ(head->link->text, "[1] err=7 text=read header\n[0] err=5 text=open failed\n");
    EXPECT_STREQ(D::ErrorStackAsText(head),
                 "[2] err=9 text=archive unusable\n[1] err=7 text=read header\n[0] err=5 text=open failed\n");
    EXPECT_EQ(Records().size(), 3u);
}

TEST_F(ErrorStack, SeventeenAdditionsKeepTheNewestSixteen) {
    // Codes run from 100 to 116. The last addition pushes out the record of code 100, so the
    // depths left are 16 down to 1.
    for (int i = 0; i < 17; ++i) Add(100 + i, ("error " + std::to_string(i)).c_str());
    std::vector<D::ErrorStackRecord*> all = Records();
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(head->depth, 16);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->code, 116 - int(i));
        EXPECT_EQ(all[i]->depth, 16 - int(i));
    }
    EXPECT_FALSE(head->FindCode(100));  // the first error's record is gone
    // The head's text still tells the whole story, newest first.
    std::string expected;
    for (int i = 16; i >= 0; --i)
        expected += "[" + std::to_string(i) + "] err=" + std::to_string(100 + i) + " text=error " +
                    std::to_string(i) + "\n";
    EXPECT_EQ(std::string(D::ErrorStackAsText(head)), expected);

    // Now code 101 goes too: depth reaches 17 with the number of records unchanged.
    Add(200, "one more");
    EXPECT_EQ(Records().size(), 16u);
    EXPECT_EQ(head->depth, 17);
    EXPECT_FALSE(head->FindCode(101));
}

TEST_F(ErrorStack, TextIsCutAt4095CharactersAndTheMessageKeptWhole) {
    std::string longMessage(5000, 'm');
    Add(1, "short");
    Add(2, longMessage.c_str());
    // The 5000-character message alone passes the limit, so the older entry no longer shows in
    // this text.
    EXPECT_EQ(strlen(head->text), 4095u);
    EXPECT_EQ(std::string(head->text, 20), "[1] err=2 text=mmmmm");
    EXPECT_EQ(std::string(head->message), longMessage);
    // Texts stay bounded however long the chain grows.
    for (int i = 0; i < 20; ++i) Add(3, std::string(1500, 'a' + i % 26).c_str());
    // At about 1500 characters an entry, two fit and a third is cut.
    for (D::ErrorStackRecord* r : Records()) EXPECT_LE(strlen(r->text), 4095u);
    Add(4, nullptr);
    EXPECT_STREQ(head->message, "");
}

TEST_F(ErrorStack, SearchesByCodeAndCategory) {
    // Read newest first, the chain is e, d, c, b, a, and matches are found in that order.
    Add(5, "a", 1);
    Add(6, "b", 4);
    Add(7, "c", 4);
    Add(5, "d", 2);
    Add(6, "e", 1);
    EXPECT_TRUE(head->FindCode(5));
    EXPECT_FALSE(head->FindCode(8));

    std::vector<D::ErrorStackRecord*> found;
    EXPECT_TRUE(head->FindCode(5, found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_STREQ(found[0]->message, "d");
    EXPECT_STREQ(found[1]->message, "a");

    found.clear();
    EXPECT_TRUE(head->FindCategory(4, found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_STREQ(found[0]->message, "c");

    found.clear();
    EXPECT_TRUE(head->FindCategoryCode(4, 6, found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_STREQ(found[0]->message, "b");
    // Code and category must match in one record: category 2 occurs with code 5, and code 6 with
    // categories 1 and 4.
    EXPECT_FALSE(head->FindCategoryCode(2, 6, found));
    // Without a callback the search just answers whether there is a match.
    EXPECT_TRUE(head->FindCategoryCode(1, 6, nullptr, nullptr));

    // A callback that answers false does not stop the walk.
    int calls = 0;
    auto stop = [](D::ErrorStackRecord*, void* userData) {
        ++*static_cast<int*>(userData);
        return false;
    };
    EXPECT_TRUE(head->FindCategory(1, stop, &calls));
    // Category 1 is on e and a, and both are visited.
    EXPECT_EQ(calls, 2);
    // A search from a record further down sees only that record and the older ones.
    EXPECT_TRUE(head->link->link->FindCode(7));
    // The third link is b, with just a below it, so c and its code 7 are out of reach.
    EXPECT_FALSE(head->link->link->link->FindCode(7));
}

TEST_F(ErrorStack, DisabledStacksAddNothing) {
    Add(5, "kept");
    D::EnableErrorStack(false);
    EXPECT_EQ(D::g_ErrorStackEnabled, 0);
    // Called directly, not through Add, because a disabled stack returns null even for an existing
    // chain. Storing that result would lose the head.
    EXPECT_EQ(D::AddErrorToStack(head, 6, "dropped", 1), nullptr);
    EXPECT_EQ(D::AddErrorToStack(nullptr, 6, "dropped", 1), nullptr);
    EXPECT_EQ(head->code, 5);
    EXPECT_EQ(head->link, nullptr);
    D::g_ErrorStackEnabled = 2;  // only exactly 1 enables
    EXPECT_EQ(D::AddErrorToStack(head, 6, "dropped", 1), nullptr);
    D::EnableErrorStack(true);
    EXPECT_EQ(D::g_ErrorStackEnabled, 1);
    Add(6, "added");
    EXPECT_EQ(head->depth, 1);
}

// Runs without the fixture, so it relies on the switch being on and frees its own record.
TEST(ErrorStackNull, NullHeadIsHarmless) {
    EXPECT_STREQ(D::ErrorStackAsText(nullptr), "");
    D::FreeErrorStack(nullptr);
    std::vector<D::ErrorStackRecord*> found;
    D::ErrorStackRecord* r = D::AddErrorToStack(nullptr, 1, "x", 1);
    // FindCallback adds the record to the vector passed as user data.
    EXPECT_TRUE(D::FindCallback(r, &found));
    EXPECT_EQ(found.size(), 1u);
    D::FreeErrorStack(r);
}

}  // namespace
