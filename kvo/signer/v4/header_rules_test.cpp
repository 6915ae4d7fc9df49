/*
 * Checks the three header tables against sample names, the empty-list and ordering behaviour of
 * the combinators, and that prefix patterns match the canonical form of a name.
 */
#include "kvo/signer/v4/header_rules.h"

#include <gtest/gtest.h>

namespace kvo::signer::v4 {
namespace {

TEST(HeaderRules, Tables) {
  struct Case {
    const rule& table;
    const char* table_name;
    const char* header;
    bool valid;
  };
  // Lower-case names pass the excluded table and fail mustSign's exact list, while the X-Uvq-Meta-
  // prefix matches in any case.
  const std::vector<Case> cases = {
      {excludedHeaders(), "excluded", "Authorization", false},
      {excludedHeaders(), "excluded", "User-Agent", false},
      {excludedHeaders(), "excluded", "X-Uvqn-Trace-Id", false},
      {excludedHeaders(), "excluded", "Content-Type", true},
      {excludedHeaders(), "excluded", "Host", true},
      {excludedHeaders(), "excluded", "X-Uvq-Date", true},
      {excludedHeaders(), "excluded", "authorization", true},  // exact comparison
      {mustSignHeaders(), "mustSign", "Content-Md5", true},
      {mustSignHeaders(), "mustSign", "X-Uvq-Grant-Full-Control", true},
      {mustSignHeaders(), "mustSign", "X-Uvq-Website-Redirect-Location", true},
      {mustSignHeaders(), "mustSign", "x-uvq-meta-color", true},
      {mustSignHeaders(), "mustSign", "X-Uvq-Date", false},
      {mustSignHeaders(), "mustSign", "Host", false},
      {mustSignHeaders(), "mustSign", "content-md5", false},
      {hoistableHeaders(), "hoistable", "X-Uvq-Date", true},
      {hoistableHeaders(), "hoistable", "X-Uvq-Security-Token", true},
      {hoistableHeaders(), "hoistable", "X-Uvq-Content-Sha256", true},
      {hoistableHeaders(), "hoistable", "x-uvq-foo", true},
      {hoistableHeaders(), "hoistable", "X-Uvq-Acl", false},
      {hoistableHeaders(), "hoistable", "X-Uvq-Grant-Full-Control", false},
      {hoistableHeaders(), "hoistable", "X-Uvq-Meta-Color", false},
      {hoistableHeaders(), "hoistable", "Content-Type", false},
      {hoistableHeaders(), "hoistable", "X-Uvqn-Trace-Id", false},
  };
  for (const auto& c : cases) {
    // One loop covers every case, so the failure message names the table and the header.
    EXPECT_EQ(c.table.IsValid(c.header), c.valid) << c.table_name << " " << c.header;
  }
}

TEST(HeaderRules, EmptyListsAndOrder) {
  // With no members, the any-of list rejects and the all-of list accepts.
  EXPECT_FALSE(rules({}).IsValid("X"));
  EXPECT_TRUE(inclusiveRules({}).IsValid("X"));
  auto yes = std::make_shared<mapRule>(std::set<std::string, std::less<>>{"X"});
  auto no = std::make_shared<blacklist>(yes);
  // Order does not change the answer: the any-of list still finds the later match, and the all-of
  // list still fails on the later miss.
  EXPECT_TRUE(rules({no, yes}).IsValid("X"));
  EXPECT_FALSE(inclusiveRules({yes, no}).IsValid("X"));
}

TEST(HeaderRules, PatternsCompareCanonicalForm) {
  EXPECT_TRUE(patterns({"X-Uvq-"}).IsValid("x-UVQ-foo"));
  // A name with a blank does not match, even though its letters begin the way the prefix does.
  EXPECT_FALSE(patterns({"X-Uvq-"}).IsValid("x-uvq bad"));
}

}  // namespace
}  // namespace kvo::signer::v4
