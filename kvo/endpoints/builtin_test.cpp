/*
 * Tests for the compiled-in partition table returned by builtinPartitions. They check the
 * partitions and their order, and that init builds the table only once. They check the metadata
 * endpoint, and a sweep resolves every key of every service under all eight option combinations.
 * Representative lookups are checked against exact expected results.
 */
#include <gtest/gtest.h>

#include "kvo/endpoints/endpoints.h"

namespace kvo::endpoints {
namespace {

// Partition by partition: identifier, regions, services and their entries.
std::vector<std::string> Shape(const partitions& table) {
  // One line per partition in the form "ID regions services entries", which is enough to notice a
  // table that changed size.
  std::vector<std::string> out;
  for (const auto& p : table.List()) {
    size_t entries = 0;
    for (const auto& [id, s] : p.Services) entries += s.Endpoints.size();
    out.push_back(p.ID + " " + std::to_string(p.Regions.size()) + " " +
                  std::to_string(p.Services.size()) + " " + std::to_string(entries));
  }
  return out;
}

TEST(BuiltinTest, ThreePartitionsInOrderBuiltOnce) {
  // Copies, not references to the table's own handle: a second build that
  // replaced or extended it would show.
  const std::shared_ptr<partitions> before = builtinPartitions();
  ASSERT_EQ(before->List().size(), 3u);
  EXPECT_EQ(before->List()[0].ID, "kvo");
  EXPECT_EQ(before->List()[1].ID, "kvo-sn");
  EXPECT_EQ(before->List()[2].ID, "kvo-gv");
  const std::vector<std::string> shape = Shape(*before);
  auto [logs, logsErr] = before->EndpointFor("logs", "na-east-1");
  ASSERT_FALSE(logsErr) << logsErr.Text();

  // builtinPartitions holds a function-local static, so repeated init calls must return the same
  // table without rebuilding it or adding to it.
  init();
  init();

  const std::shared_ptr<partitions> after = builtinPartitions();
  EXPECT_EQ(after.get(), before.get()) << "a second init makes no second table";
  EXPECT_EQ(Shape(*after), shape) << "a second init adds nothing";
  auto [again, againErr] = after->EndpointFor("logs", "na-east-1");
  ASSERT_FALSE(againErr) << againErr.Text();
  EXPECT_EQ(again, logs);
  EXPECT_EQ(AddScheme("logs.test", true), "http://logs.test");
  EXPECT_EQ(AddScheme("ftp://logs.test", false), "ftp://logs.test");
}

TEST(BuiltinTest, InstanceMetadataEndpoint) {
  // SigningRegion is empty because resolve falls back to the region that was asked for, which here
  // is empty.
  auto [ep, err] = builtinPartitions()->EndpointFor("qovmetadata", "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ep.URL, "http://169.254.169.254/latest");
  EXPECT_EQ(ep.SigningRegion, "");
  EXPECT_EQ(ep.SigningMethod, "v4");
  for (const auto& p : builtinPartitions()->List()) {
    for (const auto& r : p.Regions) {
      auto [inRegion, e] = builtinPartitions()->EndpointFor("qovmetadata", r.first);
      EXPECT_EQ(inRegion.URL, "http://169.254.169.254/latest") << r.first;
    }
  }
}

// Every key and region of the table, with every combination of options: no
// placeholder survives, every URL has a scheme and a host.
TEST(BuiltinTest, EveryResolvedURLIsComplete) {
  const auto& table = *builtinPartitions();
  size_t checked = 0;
  for (const auto& p : table.List()) {
    for (const auto& [region, info] : p.Regions) {
      // Each region must match its own partition's regex and no other, so partitions::EndpointFor
      // cannot send it to a different partition by regex.
      EXPECT_TRUE(p.RegionRegex.MatchString(region)) << region;
      EXPECT_FALSE(info.Description.empty()) << region;
      for (const auto& other : table.List()) {
        if (&other != &p) {
          EXPECT_FALSE(other.RegionRegex.MatchString(region)) << region;
        }
      }
    }
    for (const auto& [svc, s] : p.Services) {
      // The keys are the service's own entries plus every region of the partition, including
      // regions the service has no entry for.
      std::vector<std::string> keys = endpointList(s.Endpoints);
      for (const auto& [r, info] : p.Regions) keys.push_back(r);
      for (const auto& key : keys) {
        // Bit 0 sets DisableSSL, bit 1 sets UseDualStack and bit 2 sets StrictMatching; for
        // example, bits = 5 sets both DisableSSL and StrictMatching.
        for (int bits = 0; bits < 8; ++bits) {
          std::vector<OptionFn> opts{[bits](Options& o) {
            o.DisableSSL = bits & 1;
            o.UseDualStack = bits & 2;
            o.StrictMatching = bits & 4;
            // Set so that a lookup routed to a partition without this service still resolves from
            // the defaults.
            o.ResolveUnknownService = true;
          }};
          auto [ep, err] = table.EndpointFor(svc, key, opts);
          if (err) continue;  // strict lookups of keys a service does not have
          ++checked;
          // A '{' left in the URL means a placeholder was not filled.
          EXPECT_EQ(ep.URL.find('{'), std::string::npos) << svc << " " << key << " " << ep.URL;
          const bool http = ep.URL.starts_with("http://");
          EXPECT_TRUE(http || ep.URL.starts_with("https://")) << ep.URL;
          // Longer than the scheme plus three characters, so some host text is present.
          EXPECT_GT(ep.URL.size(), std::string_view(http ? "http://" : "https://").size() + 3)
              << ep.URL;
          if (bits & 1) {
            EXPECT_TRUE(http) << ep.URL;
          }
          EXPECT_FALSE(ep.SigningName.empty()) << svc;
          EXPECT_FALSE(ep.SigningMethod.empty()) << svc;
        }
      }
    }
  }
  // Guards against the loops passing while checking nothing.
  EXPECT_GT(checked, 0u);
}

// Each case pins one resolution rule. A region with no entry is built from the defaults. A
// dual-stack request falls back to the plain host when the entry lacks dual stack. A credential
// scope overrides the signing region or name. ResolveUnknownService resolves a service the
// partition does not list.
TEST(BuiltinTest, RepresentativeLookups) {
  struct Case {
    std::string service, region;
    std::vector<OptionFn> options;
    ResolvedEndpoint want;
  };
  const OptionFn dual = [](Options& o) { o.UseDualStack = true; };
  const OptionFn unknown = [](Options& o) { o.ResolveUnknownService = true; };
  const Case cases[] = {
      {"logs", "na-east-1", {}, {"https://logs.na-east-1.kvocloud.com", "na-east-1", "logs", "v4"}},
      {"logs",
       "sn-north-1",
       {},
       {"https://logs.sn-north-1.kvocloud.sn", "sn-north-1", "logs", "v4"}},
      {"logs",
       "xx-nowhere-7",
       {},
       {"https://logs.xx-nowhere-7.kvocloud.com", "xx-nowhere-7", "logs", "v4"}},
      {"tarnbox",
       "eu-central-1",
       {dual},
       {"https://tarnbox.dualstack.eu-central-1.kvocloud.com", "eu-central-1", "tarnbox",
        "tarnboxv4"}},
      {"tarnbox",
       "gv-west-1",
       {dual},
       {"https://tarnbox.gv-west-1.kvocloud-gv.com", "gv-west-1", "tarnbox", "tarnbox"}},
      {"idm", "eu-west-1", {}, {"https://idm.kvocloud.com", "na-east-1", "idm", "v4"}},
      {"mail",
       "sn-north-1",
       {unknown},
       {"https://mail.sn-north-1.kvocloud.sn", "sn-north-1", "mail", "v4"}},
      {"things",
       "na-west-2",
       {},
       {"https://things.na-west-2.kvocloud.com", "na-west-2", "thingcore", "v4"}},
  };
  for (const auto& c : cases) {
    auto [ep, err] = builtinPartitions()->EndpointFor(c.service, c.region, c.options);
    EXPECT_FALSE(err) << c.service << " " << c.region << ": " << err.Text();
    EXPECT_EQ(ep, c.want) << c.service << " " << c.region << ": " << ep.URL << " "
                          << ep.SigningRegion << " " << ep.SigningName << " " << ep.SigningMethod;
  }
  // Without ResolveUnknownService the same lookup fails, and the error names the partition the
  // region routed to.
  auto [ep, err] = builtinPartitions()->EndpointFor("mail", "sn-north-1");
  ASSERT_NE(err.As<UnknownServiceError>(), nullptr)
      << "a service of the first partition only, asked in another's region";
  EXPECT_EQ(err.As<UnknownServiceError>()->Partition, "kvo-sn");
}

}  // namespace
}  // namespace kvo::endpoints
