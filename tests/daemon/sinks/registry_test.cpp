/*
 * Holds the firewall registry to the configuration's list of names, in the same order, and checks
 * that opening an unknown kind fails with a cause quoting it.
 */
#include "sinks/registry.hpp"

#include <gtest/gtest.h>

#include "sinks/names.hpp"

namespace quorvan::sinks {
namespace {

TEST(FirewallRegistry, EveryNameTheConfigurationTakesHasItsRowAndNoOther) {
  // Fatal, because the loop indexes both lists with one i.
  ASSERT_EQ(firewall_kinds().size(), firewall_names.size());
  for (std::size_t i = 0; i < firewall_names.size(); ++i) {
    EXPECT_EQ(firewall_kinds()[i].name, firewall_names[i]);
    // Stops before the next line dereferences a null row.
    ASSERT_NE(firewall_named(firewall_names[i]), nullptr);
    EXPECT_FALSE(firewall_named(firewall_names[i])->summary.empty());
  }
  EXPECT_EQ(firewall_named("iptables"), nullptr);
  // Case counts in names.
  EXPECT_FALSE(is_firewall_name("UFW"));
}

TEST(FirewallRegistry, OpeningAFirewallOfNoNameSaysWhich) {
  quorvan::sinks::options pf;
  pf.kind = "pf";
  const auto opened = open_firewall(pf);
  EXPECT_FALSE(opened);
  EXPECT_EQ(opened.cause(), "firewall = \"pf\": no firewall of that name");
  // Empty options select ufw.
  const auto ufw = open_firewall({});  // made, not run: ufw's commands go with its changes
  ASSERT_TRUE(ufw);
  EXPECT_EQ((*ufw)->kind(), "ufw");
}

}  // namespace
}  // namespace quorvan::sinks
