// A dynamic container opened read-write and exclusive on its own aio instance, closed at destruction.
#pragma once

#include <aio/aio.h>
#include <qelt/dynamic_container.h>

#include <gtest/gtest.h>

#include <string>

namespace qeltest {

struct Container {
    aioInstance* aio = nullptr;
    qelDynamicContainer* c = nullptr;
    explicit Container(const std::string& dir) {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        EXPECT_NE(aio, nullptr);
        qelDynamicOpenConfig config;
        config.aio = aio;
        EXPECT_EQ(qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWriteExclusive, config), qelResult::Success);
    }
    ~Container() {
        qelDynamicClose(c);
        aioInstanceDestroy(aio);
    }
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
};

}  // namespace qeltest
