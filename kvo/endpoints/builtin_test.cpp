#include <gtest/gtest.h>

#include "kvo/endpoints/endpoints.h"

namespace kvo::endpoints {
namespace {

TEST(BuiltinTest, ThreePartitionsInOrderBuiltOnce) {
  const auto& table = builtinPartitions();
  ASSERT_EQ(table->List().size(), 3u);
  EXPECT_EQ(table->List()[0].ID, "kvo");
  EXPECT_EQ(table->List()[1].ID, "kvo-sn");
  EXPECT_EQ(table->List()[2].ID, "kvo-gv");
  init();
  EXPECT_EQ(builtinPartitions().get(), table.get()) << "a second init changes nothing";
}

TEST(BuiltinTest, InstanceMetadataEndpoint) {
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
      EXPECT_TRUE(p.RegionRegex.MatchString(region)) << region;
      EXPECT_FALSE(info.Description.empty()) << region;
      for (const auto& other : table.List()) {
        if (&other != &p) {
          EXPECT_FALSE(other.RegionRegex.MatchString(region)) << region;
        }
      }
    }
    for (const auto& [svc, s] : p.Services) {
      std::vector<std::string> keys = endpointList(s.Endpoints);
      for (const auto& [r, info] : p.Regions) keys.push_back(r);
      for (const auto& key : keys) {
        for (int bits = 0; bits < 8; ++bits) {
          std::vector<OptionFn> opts{[bits](Options& o) {
            o.DisableSSL = bits & 1;
            o.UseDualStack = bits & 2;
            o.StrictMatching = bits & 4;
            o.ResolveUnknownService = true;
          }};
          auto [ep, err] = table.EndpointFor(svc, key, opts);
          if (err) continue;  // strict lookups of keys a service does not have
          ++checked;
          EXPECT_EQ(ep.URL.find('{'), std::string::npos) << svc << " " << key << " " << ep.URL;
          const bool http = ep.URL.starts_with("http://");
          EXPECT_TRUE(http || ep.URL.starts_with("https://")) << ep.URL;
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
  EXPECT_GT(checked, 0u);
}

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
  auto [ep, err] = builtinPartitions()->EndpointFor("mail", "sn-north-1");
  ASSERT_NE(err.As<UnknownServiceError>(), nullptr)
      << "a service of the first partition only, asked in another's region";
  EXPECT_EQ(err.As<UnknownServiceError>()->Partition, "kvo-sn");
}

}  // namespace
}  // namespace kvo::endpoints
