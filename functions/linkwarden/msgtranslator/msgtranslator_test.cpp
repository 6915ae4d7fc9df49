/*
 * Tests the translator through its public calls. The invoke operation is replaced by one that
 * records each input and returns failWith, and log lines are captured by the logger's name. SetUp
 * runs config and package Init again and sets the router name, so each test starts with a known
 * router, an empty record of sends and a fresh capture. The protocol registry is process-wide, so
 * names registered by one test stay registered.
 */
#include "functions/linkwarden/msgtranslator/msgtranslator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "commons/text/strings.h"
#include "functions/linkwarden/config/config.h"
#include "logging/testkit/log_capture.h"

namespace linkwarden::msgtranslator {
namespace {

class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Init();
    config::SetRouterFunctionKrn("krn:kvo:tessel:::function:DWRouter");
    Init();
    capture = std::make_unique<logging::testkit::LogCapture>(config::LoggerName());
    // Returns an empty output with failWith as the error; failWith is empty unless a test sets it,
    // so sends succeed by default.
    SetInvokeFunction([this](const tessel::InvokeInput& in) {
      sent.push_back(in);
      return commons::errors::Result<tessel::InvokeOutput>{{}, failWith};
    });
  }

  // A payload of n 'x' bytes, sized exactly to the limit under test.
  std::vector<uint8_t> Bytes(size_t n) { return std::vector<uint8_t>(n, 'x'); }

  std::unique_ptr<logging::testkit::LogCapture> capture;
  std::vector<tessel::InvokeInput> sent;
  commons::errors::Error failWith;
};

// Each limit is tried at its boundary: 131072 bytes pass and 131073 fail; 7 slashes pass and 8
// fail; 256 bytes pass and 257 fail. Cases that break two limits expect the error of the earlier
// check.
TEST_F(TranslatorTest, LimitsTable) {
  struct {
    size_t payload;
    std::string subject;
    std::string error;
  } cases[] = {
      {131072, "a/b", ""},
      {131073, "a/b", "The message size exceeded the max allowed size of 131072 bytes."},
      {0, "1/2/3/4/5/6/7/8", ""},
      {0, "1/2/3/4/5/6/7/8/9", "The message subject contains more than 7 slashes."},
      {0, "/////////" + std::string(300, 's'), "The message subject contains more than 7 slashes."},
      {0, std::string(256, 's'), ""},
      {0, std::string(257, 's'), "The message subject exceeded max allowed size of 256 bytes."},
      {131073, std::string(257, 's'), "The message size exceeded the max allowed size of 131072 bytes."},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    sent.clear();
    // A new capture per case, so only this case's log lines are counted.
    capture = std::make_unique<logging::testkit::LogCapture>(config::LoggerName());
    auto payload = Bytes(c.payload);
    // An lvalue vector cannot bind to the rvalue overload, so this goes through the span overload.
    auto err = SendMessageToIPC("dev1", c.subject, payload);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    if (c.error.empty()) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Payload.size(), c.payload);
      EXPECT_EQ(capture->Lines().back(), "[INFO]-Message sent from device (dev1) with subject (" + c.subject + ").");
    } else {
      EXPECT_TRUE(sent.empty());
      // A refused message logs exactly its limit text and nothing else, and is never invoked.
      ASSERT_EQ(capture->Lines().size(), 1u);
      EXPECT_EQ(capture->Lines()[0], "[ERROR]-" + c.error);
    }
  }
}

TEST_F(TranslatorTest, InvocationCarriesTheRouterAndTheClientContext) {
  const std::vector<uint8_t> payload = {0, 1, 2, 255};
  // The '<', '>' and '&' here exercise the HTML-safe escaping of the client context.
  ASSERT_FALSE(SendMessageToIPC("dev<1>", "a&b/c", payload));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FunctionName, "krn:kvo:tessel:::function:DWRouter");
  EXPECT_EQ(sent[0].InvocationType, "Event");
  EXPECT_EQ(std::vector<uint8_t>(sent[0].Payload.begin(), sent[0].Payload.end()), payload);
  auto json = commons::text::Base64Decode(sent[0].ClientContext);
  ASSERT_FALSE(json.err) << json.err.Text();
  // Also fixes the key order: custom, then source before subject.
  EXPECT_EQ(json.value,
            R"({"custom":{"source":"client/dev\u003c1\u003e","subject":"a\u0026b/c"}})");
  // Parsing the escaped text back gives the raw device id.
  auto parsed = nlohmann::ordered_json::parse(json.value);
  EXPECT_EQ(parsed["custom"]["source"], "client/dev<1>");
}

TEST_F(TranslatorTest, FailedInvocationIsLoggedAndReturned) {
  failWith = commons::errors::New("[krn]: response status code: 500 Internal Server Error");
  auto err = SendMessageToIPC("dev1", "t", Bytes(1));
  // The returned error is the invoke error itself, not a wrapped one.
  EXPECT_EQ(err, failWith);
  EXPECT_EQ(capture->Lines().back(),
            "[ERROR]-The system was not able to send the message to the target tessel: [krn]: response status code: "
            "500 Internal Server Error");
}

TEST_F(TranslatorTest, SecondRegistrationKeepsTheFirstQueue) {
  DeviceMessageQueue first(1), second(1);
  ASSERT_TRUE(RegisterProtocol("proto-x", first));
  EXPECT_FALSE(RegisterProtocol("proto-x", second));
  // The second, refused registration leaves the first queue in place.
  EXPECT_EQ(GetProtocol("proto-x")->MessageChan, &first);
  EXPECT_EQ(capture->Lines().back(),
            "[WARN]-Protocol (proto-x) already registered in the system. You cannot register two protocols of the "
            "same name.");
  EXPECT_FALSE(GetProtocol("nope"));
}

}  // namespace
}  // namespace linkwarden::msgtranslator
