// SPDX-License-Identifier: Apache-2.0
// The search field sends its action at every change of the typed text, on Return and
// on cancel, with its value following the typing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppKitTestSupport.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"

namespace {

namespace t = ns::testing;

TEST(NSSearchField, SendsItsActionAtEveryChangeWithTheLiveValue) {
    ns::Window window({0, 0, 400, 100}, ns::WindowStyleMaskBorderless);
    auto root = std::make_shared<qxtest::FlippedView>();
    window.setContentView(root);
    auto search = ns::SearchField::searchFieldWithPlaceholder("搜索 LUT");
    root->addSubview(search);
    std::vector<std::string> sent;
    search->setAction([&](ns::Control& sender) { sent.push_back(sender.stringValue()); });

    // From code: nothing is sent.
    search->setStringValue("old");
    EXPECT_TRUE(sent.empty());
    search->setStringValue("");
    t::click(*search, {5, 5});
    t::typeText(*search, "kö");
    window.sendEvent(t::deleteKey(window.windowNumber()));
    t::typeText(*search, "d");
    EXPECT_EQ(sent, (std::vector<std::string>{"k", "kö", "k", "kd"}));
    EXPECT_TRUE(search->isEditing());
    window.sendEvent(t::returnKey(window.windowNumber()));
    EXPECT_EQ(sent.back(), "kd");
    EXPECT_EQ(sent.size(), 5u);
    search->cancelSearch();
    EXPECT_EQ(sent.back(), "");
    search->cancelSearch();  // already empty: nothing changes, nothing is sent
    EXPECT_EQ(sent.size(), 6u);
    EXPECT_EQ(search->placeholderString(), "搜索 LUT");
}

}  // namespace
