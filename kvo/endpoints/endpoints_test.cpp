/*
 * Tests endpoint resolution against a small hand-built partition table, and the helpers that
 * resolution rests on. Synthetic lays out two partitions so that each case isolates one rule:
 * pattern versus exact entry, strict versus lenient matching, non-regionalized services, dual
 * stack and placeholder filling. Failure cases check the error kind, the partition the error names
 * and what it lists as known. Smaller tests cover scheme choice, signing-method priority, entry
 * merging, and JSON decoding of the three-state flag and the region pattern.
 */
#include "kvo/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kvo::endpoints {
namespace {

endpoint Defaults() {
  endpoint d;
  d.Hostname = "{service}.{region}.{dnsSuffix}";
  d.Protocols = {"https"};
  d.SignatureVersions = {"v4"};
  return d;
}

// Two small partitions: "alpha" (regions al-*) and "beta" (regions be-*),
// where beta also lists an alpha-shaped region for one service.
partitions Synthetic() {
  partition a;
  a.ID = "alpha";
  a.DNSSuffix = "alpha.test";
  // The pattern is anchored at both ends, so "al-east-9" matches and "xal-east-1" does not. A
  // region that matches alpha's pattern goes to alpha before beta's exact entries are looked at,
  // unless matching is strict.
  a.RegionRegex = regionRegex::Compile(R"(^al\-\w+\-\d+$)");
  a.Defaults = Defaults();
  a.Services["plain"].Endpoints["al-east-1"] = {};
  service& global = a.Services["global"];
  // In lenient matching, an explicit false sends every region of this service through the entry
  // under PartitionEndpoint. That entry's host keeps {region}, so the requested region still
  // appears in the URL, while the scope region al-east-1 becomes the signing region.
  global.IsRegionalized.value = boxedBool::kFalse;
  global.PartitionEndpoint = "alpha-global";
  global.Endpoints["alpha-global"].Hostname = "global.{region}.alpha.test";
  global.Endpoints["alpha-global"].CredentialScope.Region = "al-east-1";
  // A listed key that is not the partition-wide one; under strict matching it is still refused, as
  // the failure test checks.
  global.Endpoints["al-extra-1"] = {};
  service& store = a.Services["store"];
  // The service defaults turn dual stack on, and an explicit false on al-west-1 turns it off
  // again. Listing both protocols still yields https, and a signing method outside the preferred
  // list is used as it stands.
  store.Defaults.HasDualStack.value = boxedBool::kTrue;
  store.Defaults.DualStackHostname = "{service}.dualstack.{region}.{dnsSuffix}";
  store.Defaults.Protocols = {"http", "https"};
  store.Defaults.SignatureVersions = {"tarnboxv4"};
  store.Endpoints["al-east-1"] = {};
  store.Endpoints["al-west-1"].HasDualStack.value = boxedBool::kFalse;
  service& twice = a.Services["twice"];
  // {region} appears twice, but only its first occurrence is filled, giving
  // "al-east-1.{region}.twice.alpha.test". The scope service replaces the service name as the
  // signing name.
  twice.Defaults.Hostname = "{region}.{region}.{service}.{dnsSuffix}";
  twice.Defaults.CredentialScope.Service = "signer";
  twice.Endpoints["al-east-1"] = {};

  partition b;
  b.ID = "beta";
  b.DNSSuffix = "beta.test";
  b.RegionRegex = regionRegex::Compile(R"(^be\-\w+\-\d+$)");
  b.Defaults = Defaults();
  // al-east-9 has the shape of an alpha region, so beta's exact entry for it is reached only under
  // strict matching; betaonly makes an alpha-shaped request fail in alpha without beta being
  // tried.
  b.Services["plain"].Endpoints["al-east-9"] = {};
  b.Services["plain"].Endpoints["be-north-1"] = {};
  b.Services["betaonly"].Endpoints["be-north-1"] = {};
  return partitions({a, b});
}

OptionFn Strict() {
  return [](Options& o) { o.StrictMatching = true; };
}
OptionFn Unknown() {
  return [](Options& o) { o.ResolveUnknownService = true; };
}
OptionFn NoSSL() {
  return [](Options& o) { o.DisableSSL = true; };
}
OptionFn Dual() {
  return [](Options& o) { o.UseDualStack = true; };
}

TEST(EndpointsTest, ResolutionOverPartitionList) {
  struct Case {
    std::string name, service, region;
    std::vector<OptionFn> options;
    ResolvedEndpoint want;
  };
  // Trace of the x{dnsSuffix} case: the region text is filled in before {dnsSuffix} is searched
  // for. In "plain.x{dnsSuffix}.{dnsSuffix}" the first {dnsSuffix}, the one that came from the
  // region, becomes "alpha.test", and the host's own placeholder stays unfilled.
  const Case cases[] = {
      {"unknown everything, lenient, falls back to the first partition's defaults",
       "nosuch",
       "zz-1",
       {Unknown()},
       {"https://nosuch.zz-1.alpha.test", "zz-1", "nosuch", "v4"}},
      {"pattern of the first partition wins over an exact entry in the second",
       "plain",
       "al-east-9",
       {},
       {"https://plain.al-east-9.alpha.test", "al-east-9", "plain", "v4"}},
      {"strict takes the exact entry of the second partition",
       "plain",
       "al-east-9",
       {Strict()},
       {"https://plain.al-east-9.beta.test", "al-east-9", "plain", "v4"}},
      {"region of the second partition",
       "plain",
       "be-north-1",
       {},
       {"https://plain.be-north-1.beta.test", "be-north-1", "plain", "v4"}},
      {"plain HTTP when asked",
       "plain",
       "al-east-1",
       {NoSSL()},
       {"http://plain.al-east-1.alpha.test", "al-east-1", "plain", "v4"}},
      {"non-regionalized: partition-wide entry for any region, its scope region",
       "global",
       "al-west-3",
       {},
       {"https://global.al-west-3.alpha.test", "al-east-1", "global", "v4"}},
      {"non-regionalized, strict, under its partition-wide key",
       "global",
       "alpha-global",
       {Strict()},
       {"https://global.alpha-global.alpha.test", "al-east-1", "global", "v4"}},
      {"dual stack where the defaults have it",
       "store",
       "al-east-1",
       {Dual()},
       {"https://store.dualstack.al-east-1.alpha.test", "al-east-1", "store", "tarnboxv4"}},
      {"dual stack not asked for",
       "store",
       "al-east-1",
       {},
       {"https://store.al-east-1.alpha.test", "al-east-1", "store", "tarnboxv4"}},
      {"an entry's explicit false beats the defaults' true",
       "store",
       "al-west-1",
       {Dual()},
       {"https://store.al-west-1.alpha.test", "al-west-1", "store", "tarnboxv4"}},
      {"dual stack asked of a service without it",
       "plain",
       "al-east-1",
       {Dual()},
       {"https://plain.al-east-1.alpha.test", "al-east-1", "plain", "v4"}},
      {"only the first occurrence of a placeholder is filled; scope service signs",
       "twice",
       "al-east-1",
       {},
       {"https://al-east-1.{region}.twice.alpha.test", "al-east-1", "signer", "v4"}},
      {"a filled value is searched by the later placeholders",
       "plain",
       "x{dnsSuffix}",
       {Unknown()},
       {"https://plain.xalpha.test.{dnsSuffix}", "x{dnsSuffix}", "plain", "v4"}},
      {"later option functions override earlier ones",
       "plain",
       "al-east-1",
       {NoSSL(), [](Options& o) { o.DisableSSL = false; }},
       {"https://plain.al-east-1.alpha.test", "al-east-1", "plain", "v4"}},
  };
  const partitions list = Synthetic();
  for (const auto& c : cases) {
    auto [got, err] = list.EndpointFor(c.service, c.region, c.options);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name << ": " << got.URL << " " << got.SigningRegion << " "
                           << got.SigningName << " " << got.SigningMethod;
  }
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(EndpointsTest, FailuresNameThePartitionAndWhatItKnows) {
  struct Case {
    std::string name, service, region;
    std::vector<OptionFn> options;
    std::string code, partition;
    std::vector<std::string> known;
  };
  // Without ResolveUnknownService, an unknown service fails in alpha, the fallback for an
  // unmatched region. Under strict matching the same request names no single partition and reports
  // "all partitions" with an empty known list.
  const Case cases[] = {
      {"unknown service, lenient",
       "nosuch",
       "zz-1",
       {},
       "UnknownServiceError",
       "alpha",
       {"global", "plain", "store", "twice"}},
      {"unknown service, strict",
       "nosuch",
       "zz-1",
       {Strict()},
       "UnknownEndpointError",
       "all partitions",
       {}},
      {"partition chosen by pattern does not list the service; beta is not tried",
       "betaonly",
       "al-east-1",
       {},
       "UnknownServiceError",
       "alpha",
       {"global", "plain", "store", "twice"}},
      {"non-regionalized, strict, another key of its entries",
       "global",
       "al-extra-1",
       {Strict()},
       "UnknownEndpointError",
       "alpha",
       {"al-extra-1", "alpha-global"}},
      {"non-regionalized, strict, no key at all",
       "global",
       "al-west-3",
       {Strict()},
       "UnknownEndpointError",
       "all partitions",
       {}},
  };
  const partitions list = Synthetic();
  for (const auto& c : cases) {
    auto [got, err] = list.EndpointFor(c.service, c.region, c.options);
    // ASSERT leaves the whole test, not only this case, if a case unexpectedly succeeds.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(got, ResolvedEndpoint{}) << c.name;
    EXPECT_EQ(kvoerr::CodeOf(err), c.code) << c.name;
    // As yields a pointer when the error is of that kind and null otherwise, so the branches tell
    // the two kinds apart.
    if (const auto* e = err.As<UnknownServiceError>()) {
      EXPECT_EQ(e->Code(), c.code) << c.name;
      EXPECT_EQ(e->Partition, c.partition) << c.name;
      EXPECT_EQ(e->Service, c.service) << c.name;
      // Known comes from map keys in no defined order, so it is sorted before the comparison.
      EXPECT_EQ(Sorted(e->Known), c.known) << c.name;
    } else if (const auto* e = err.As<UnknownEndpointError>()) {
      EXPECT_EQ(e->Code(), c.code) << c.name;
      EXPECT_EQ(e->Partition, c.partition) << c.name;
      EXPECT_EQ(e->Region, c.region) << c.name;
      EXPECT_EQ(Sorted(e->Known), c.known) << c.name;
    } else {
      ADD_FAILURE() << c.name << ": unexpected error kind " << err.Text();
    }
  }
  // With no partitions there is no fallback, so even ResolveUnknownService ends in
  // UnknownEndpointError.
  EXPECT_TRUE(
      partitions().EndpointFor("plain", "al-east-1", {Unknown()}).err.As<UnknownEndpointError>())
      << "an empty list never resolves";
}

TEST(EndpointsTest, ErrorTexts) {
  // Text is the code, a colon and the message, then a tab-indented line of quoted fields with
  // inner quotes escaped. The known list is left out when empty; otherwise it is printed in
  // brackets, separated by spaces.
  const UnknownEndpointError all("all partitions", "svc", "r\"1", {});
  EXPECT_EQ(all.Text(),
            "UnknownEndpointError: could not resolve endpoint\n"
            "\tpartition: \"all partitions\", service: \"svc\", region: \"r\\\"1\"");
  EXPECT_EQ(all.String(), all.Text());
  const UnknownServiceError svc("alpha", "nosuch", {"a", "b"});
  EXPECT_EQ(svc.Text(),
            "UnknownServiceError: could not resolve endpoint for unknown service\n"
            "\tpartition: \"alpha\", service: \"nosuch\", known: [a b]");
  EXPECT_FALSE(svc.OrigErr());
  const UnknownEndpointError known("alpha", "s", "r", {"k1"});
  EXPECT_EQ(known.Text(),
            "UnknownEndpointError: could not resolve endpoint\n"
            "\tpartition: \"alpha\", service: \"s\", region: \"r\", known: [k1]");
}

// The same option list is applied twice, once by the list and once by the chosen partition, and
// each time to a fresh Options.
TEST(EndpointsTest, OptionFunctionsRunOnceForTheListAndOnceForThePartition) {
  const partitions list = Synthetic();
  int calls = 0;
  std::vector<const Options*> seen;
  auto [got, err] = list.EndpointFor("plain", "al-east-1", {[&](Options& o) {
                                       ++calls;
                                       EXPECT_FALSE(o.DisableSSL) << "a fresh record each time";
                                       o.DisableSSL = true;
                                     }});
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got.URL, "http://plain.al-east-1.alpha.test");
}

TEST(EndpointsTest, AddScheme) {
  struct Case {
    std::string endpoint;
    bool disableSSL;
    std::string want;
  };
  // An existing scheme is kept, whatever it is, and disableSSL is then ignored. Text before "://"
  // that is empty or holds a port or path does not count as a scheme, so a scheme is put in front.
  // An empty endpoint becomes the bare scheme.
  const Case cases[] = {
      {"https://host", false, "https://host"},
      {"ftp://host/x", true, "ftp://host/x"},
      {"localhost:8000/a/b", false, "https://localhost:8000/a/b"},
      {"127.0.0.1:8000/logs", true, "http://127.0.0.1:8000/logs"},
      {"://host", false, "https://://host"},
      {"host:80/x://y", true, "http://host:80/x://y"},
      {"", false, "https://"},
      {"", true, "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddScheme(c.endpoint, c.disableSSL), c.want) << c.endpoint;
}

TEST(EndpointsTest, SchemeAndSigningMethodPreference) {
  using L = std::vector<std::string>;
  // https wins when it is listed or when nothing is; http wins only as the sole protocol, and
  // disableSSL forces http.
  EXPECT_EQ(getEndpointScheme({"http"}, false), "http");
  EXPECT_EQ(getEndpointScheme({}, false), "https");
  EXPECT_EQ(getEndpointScheme({"http", "https"}, false), "https");
  EXPECT_EQ(getEndpointScheme({"https"}, true), "http");
  const L methods{"v4", "v2"};
  // The first preferred value present in the list wins, so "v4" beats "v2" whatever their order in
  // the list. An empty list yields the fallback, and a list with no preferred value yields its
  // first element.
  EXPECT_EQ(getByPriority({}, methods, "v4"), "v4");
  EXPECT_EQ(getByPriority({"v2"}, methods, "v4"), "v2");
  EXPECT_EQ(getByPriority({"v2", "v4"}, methods, "v4"), "v4");
  EXPECT_EQ(getByPriority({"tarnbox", "other"}, methods, "v4"), "tarnbox");
}

// Merging goes field by field. A set list replaces the whole list, the scope's region and service
// merge separately, and the flag is overwritten only by an explicit value.
TEST(EndpointsTest, MergeTakesOnlySetFields) {
  endpoint base = Defaults();
  base.CredentialScope = {"r0", "s0"};
  base.HasDualStack.value = boxedBool::kTrue;
  base.DualStackHostname = "dual";
  endpoint over;
  over.Protocols = {"http"};
  over.CredentialScope.Service = "s1";
  over.HasDualStack.value = boxedBool::kFalse;
  base.mergeIn(over);
  EXPECT_EQ(base.Hostname, "{service}.{region}.{dnsSuffix}");
  EXPECT_EQ(base.Protocols, std::vector<std::string>{"http"}) << "lists replace, no union";
  EXPECT_EQ(base.SignatureVersions, std::vector<std::string>{"v4"});
  EXPECT_EQ(base.CredentialScope, (credentialScope{"r0", "s1"}));
  EXPECT_TRUE(base.HasDualStack.IsFalse());
  EXPECT_EQ(base.DualStackHostname, "dual");
  base.mergeIn(endpoint{});
  EXPECT_TRUE(base.HasDualStack.IsFalse()) << "unset leaves the flag alone";
}

TEST(EndpointsTest, BoxedBoolFromJSON) {
  struct Case {
    std::string raw;
    bool ok;
    int64_t want;
  };
  // Digits and capitalized words are accepted. A quoted string or null is refused and leaves the
  // flag unset.
  const Case cases[] = {
      {"true", true, boxedBool::kTrue},       {"false", true, boxedBool::kFalse},
      {"1", true, boxedBool::kTrue},          {"0", true, boxedBool::kFalse},
      {"T", true, boxedBool::kTrue},          {"False", true, boxedBool::kFalse},
      {"\"true\"", false, boxedBool::kUnset}, {"null", false, boxedBool::kUnset},
      {"yes", false, boxedBool::kUnset},
  };
  for (const auto& c : cases) {
    boxedBool b;
    const auto err = b.UnmarshalJSON(c.raw);
    EXPECT_EQ(!err, c.ok) << c.raw;
    EXPECT_EQ(b.value, c.want) << c.raw;
    if (err) {
      EXPECT_NE(err.Text().find("invalid syntax"), std::string::npos) << err.Text();
    }
  }
  boxedBool b;
  EXPECT_NE(b.UnmarshalJSON("yes").Text().find("\"yes\""), std::string::npos)
      << "the refusal names the rejected text";
}

TEST(EndpointsTest, RegionRegexFromJSON) {
  regionRegex r;
  // The raw value is JSON text, so doubled backslashes decode to the pattern's single ones.
  ASSERT_FALSE(r.UnmarshalJSON(R"("^al\\-\\w+\\-\\d+$")"));
  EXPECT_EQ(r.String(), R"(^al\-\w+\-\d+$)");
  EXPECT_TRUE(r.MatchString("al-east-1"));
  EXPECT_FALSE(r.MatchString("xal-east-1"));

  // Input without quotes fails before compiling and keeps the previous pattern.
  auto err = r.UnmarshalJSON("null");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("unable to strip quotes from regex, ", 0), 0u) << err.Text();
  EXPECT_TRUE(r.Valid()) << "a refused value leaves the pattern";

  // A quoted pattern that does not compile replaces the held pattern with none.
  err = r.UnmarshalJSON(R"("al-(")");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("unable to unmarshal region regex, ", 0), 0u) << err.Text();
  EXPECT_FALSE(r.Valid());
  EXPECT_FALSE(r.MatchString("al-")) << "no pattern matches nothing";

  ASSERT_FALSE(r.UnmarshalJSON(R"("\x41\u00e9\101")"));
  EXPECT_EQ(r.String(),
            "A\xC3\xA9"
            "A");
}

}  // namespace
}  // namespace kvo::endpoints
