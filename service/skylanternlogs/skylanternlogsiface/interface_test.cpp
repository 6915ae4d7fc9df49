/*
 * Checks the generated SkylanternLogsAPI interface. A static_assert ensures the client derives
 * from it. The test reads the generated header and checks its 98 virtual members are strictly
 * name-ordered, with Pages variants for the paged operations. Finally, a client called through the
 * interface must build a request without sending it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "service/skylanternlogs/service.h"

namespace kvo::service::skylanternlogs::skylanternlogsiface {
namespace {

static_assert(std::is_base_of_v<SkylanternLogsAPI, SkylanternLogs>);

// The interface's members in declaration order, read from the header the
// build generated.
std::vector<std::string> Members() {
  // LW_GEN_DIR comes from the build. If the file is missing, the text is empty and the size
  // assertion fails.
  std::ifstream in(LW_GEN_DIR "/service/skylanternlogs/skylanternlogsiface/interface.h");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> out;
  // The lazy part stays inside one declaration, so the capture is the method name just before its
  // opening parenthesis.
  std::regex member(R"(virtual [^;]*? (\w+)\()");
  std::string s = text.str();
  for (auto it = std::sregex_iterator(s.begin(), s.end(), member); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(SkylanternLogsAPI, MembersInNameOrder) {
  std::vector<std::string> m = Members();
  ASSERT_EQ(m.size(), 98u);
  EXPECT_EQ(m[0], "CancelExportTask");
  EXPECT_EQ(m[78], "PutLogEventsRequest");
  EXPECT_EQ(m[97], "UntagLogGroupWithContext");
  EXPECT_EQ(
      std::vector<std::string>(m.begin() + 71, m.begin() + 77),
      (std::vector<std::string>{"PutDestination", "PutDestinationPolicy",
                                "PutDestinationPolicyRequest", "PutDestinationPolicyWithContext",
                                "PutDestinationRequest", "PutDestinationWithContext"}));
  // A strict less-than proves both byte order and no repeats, which is why "PutDestinationPolicy"
  // precedes "PutDestinationPolicyRequest".
  for (size_t i = 1; i < m.size(); ++i) EXPECT_LT(m[i - 1], m[i]);
  auto has = [&](const std::string& name) { return std::count(m.begin(), m.end(), name) == 1; };
  for (const char* paged :
       {"DescribeDestinations", "DescribeLogGroups", "DescribeLogStreams", "DescribeMetricFilters",
        "DescribeSubscriptionFilters", "FilterLogEvents", "GetLogEvents"}) {
    EXPECT_TRUE(has(std::string(paged) + "Pages")) << paged;
    EXPECT_TRUE(has(std::string(paged) + "PagesWithContext")) << paged;
  }
  // DescribeExportTasks is not paged, so it has no pager members.
  EXPECT_FALSE(has("DescribeExportTasksPages"));
}

TEST(SkylanternLogsAPI, TheClientServesThroughIt) {
  // No handlers are given and nothing is sent, so the unreachable port only shapes the URL.
  auto svc = newClient(kvo::Config{}, request::Handlers{}, "http://127.0.0.1:9", "r", "");
  SkylanternLogsAPI& api = *svc;
  auto r = api.PutLogEventsRequest(nullptr);
  ASSERT_TRUE(r.Request);
  EXPECT_EQ(r.Request->Operation->Name, "PutLogEvents");
  // The URL is the endpoint with path "/", showing newClient's endpoint reached the request.
  EXPECT_EQ(r.Request->HTTPRequest->url.String(), "http://127.0.0.1:9/");
}

}  // namespace
}  // namespace kvo::service::skylanternlogs::skylanternlogsiface
