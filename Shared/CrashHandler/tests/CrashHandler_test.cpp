/*
 * Checks that racing calls to Get agree on one handler, and that its attachments form a list in
 * the order of adding, with repeats kept. The handler lives on between tests, so nothing here
 * expects an empty one.
 */
#include "CrashHandler/CrashHandler.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(CrashHandler, GetGivesOneInstanceToRacingThreads) {
    std::vector<Exception::CrashHandler*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Exception::CrashHandler::Get(); });
    for (auto& t : threads) t.join();
    std::set<Exception::CrashHandler*> distinct(seen.begin(), seen.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), Exception::CrashHandler::Get());
}

TEST(CrashHandler, AttachmentsKeepTheirOrderAndDuplicates) {
    auto* handler = Exception::CrashHandler::Get();
    // Other tests in the process may have added attachments already, so the new ones are looked up
    // relative to this count.
    const size_t before = handler->GetAttachments().size();
    handler->AddAttachment("/tmp/b.log");
    handler->AddAttachment("/tmp/a.log");
    handler->AddAttachment("/tmp/b.log");
    const auto& list = handler->GetAttachments();
    ASSERT_EQ(list.size(), before + 3);
    EXPECT_EQ(list[before], "/tmp/b.log");
    EXPECT_EQ(list[before + 1], "/tmp/a.log");
    EXPECT_EQ(list[before + 2], "/tmp/b.log");
}

}  // namespace
